#!/usr/bin/env bash
# The clock check's own test, on the fixture in clock_check_test/: it passes the fixture as it is
# (a listed read, reads in a test, a fake, a benchmark and the clock's wrapper, and mentions in
# comments and strings), and in a copy refuses each fault, naming file and line: a new read in
# production code, a second read of a listed line, and a listed read that is no longer there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fixture="$root/scripts/clock_check_test"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$1" >&2
  cat "$work/out" >&2
  exit 1
}

# The fixture's sources are kept as FILE.in, so that the check of the real tree never takes their
# reads for the project's own; the tree under test gets their real names.
cp -r "$fixture" "$work/tree"
find "$work/tree" -name '*.in' -exec sh -c 'mv "$1" "${1%.in}"' _ {} \;

python3 "$root/scripts/clock_check.py" "$work/tree" >"$work/out" 2>&1 ||
  fail "the clock check refused the fixture without a fault:"

# Each fault: what it does to a fresh copy, and the line its report must hold after
# "clock check: " (an extended regular expression); the report is that one line.
faults=(
  'printf "int64_t Now() {\n  return std::chrono::steady_clock::now().time_since_epoch().count();\n}\n" >app/new.cc|app/new\.cc:2: reads a platform clock directly in `return std::chrono::steady_clock::now\(\)\.time_since_epoch\(\)\.count\(\);`; take a continuous::Clock'
  'printf "long Date() { return time(nullptr); }\n" >>app/listed.cc|app/listed\.cc:13: reads a platform clock directly in `long Date\(\) \{ return time\(nullptr\); \}`'
  'printf "void Again() { const auto started = std::chrono::steady_clock::now(); }\n" >>app/listed.cc|app/listed\.cc:13: reads a platform clock directly'
  'sed -i "s/std::chrono::steady_clock::now()/clock.Now()/" app/listed.cc|scripts/clock_reads\.known: `app/listed\.cc: const auto started = std::chrono::steady_clock::now\(\);` is no longer there; remove it from the list'
)
for entry in "${faults[@]}"; do
  IFS='|' read -r change want <<<"$entry"
  rm -rf "$work/copy"
  cp -r "$work/tree" "$work/copy"
  (cd "$work/copy" && eval "$change")
  if python3 "$root/scripts/clock_check.py" "$work/copy" >"$work/out" 2>&1; then
    fail "the clock check passed the fault \"$change\":"
  fi
  grep -qE "^clock check: $want" "$work/out" || fail "the report of \"$change\" does not name it:"
  [[ $(wc -l <"$work/out") == 1 ]] || fail "the report of \"$change\" is not its one line:"
done
