#!/usr/bin/env bash
# The layer check's own test, on the fixture in layer_check_test/: it passes the fixture as it
# is (rows out of order, a library with a row of its own inside a folder, a view on its
# component's floor, a test support a floor above its component) and refuses each fault that
# LAYER_FAULT adds, naming it: an include outside DEPS, an edge up a floor, an edge between two
# components on one floor, a cycle (in one message alone), a library without a row and an edge
# up a floor between two nested folders; and, in a copy with two rows more, a row that names
# nothing and a component with two rows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fixture="$root/scripts/layer_check_test"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

fail() {
  echo "$1" >&2
  cat "$build/out" >&2
  exit 1
}

LAYER_FAULT= python3 "$root/scripts/layer_check.py" "$fixture" "$build" >"$build/out" 2>&1 ||
  fail "the layer check refused the fixture without a fault:"

# Each fault, a line its report must hold after "layer check: " (an extended regular
# expression), and how many lines the report has, 0 for any number.
row='README\.md:[0-9]+'
refusals=(
  'include|upper/upper\.cc \(target upper\): #include "lower/lower\.h" is a header of target lower, which upper does not depend on; add lower to the DEPS of upper|0'
  "up|lower \\(floor 1, $row\\) depends on side \\(floor 2, $row\\), which is on a higher floor;|2"
  "same_floor|upper \\(floor 2, $row\\) depends on side \\(floor 2, $row\\), which is on the same floor in another component;|2"
  'cycle|dependency cycle: lower -> upper -> lower; drop one of these dependencies from DEPS|2'
  'no_row|library orphan \(folder orphan\) has no row in any README floor table|2'
  "nested_up|outer_low \\(floor 1, $row\\) depends on outer_high \\(floor 2, $row\\), which is on a higher floor;|2"
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r fault want lines <<<"$refusal"
  if LAYER_FAULT=$fault python3 "$root/scripts/layer_check.py" "$fixture" "$build" >"$build/out" \
    2>&1; then
    fail "the layer check passed the fault \"$fault\":"
  fi
  grep -qE "^layer check: $want" "$build/out" ||
    fail "the report of the fault \"$fault\" does not name it:"
  if [[ "$lines" != 0 && $(wc -l <"$build/out") != "$lines" ]]; then
    fail "the report of the fault \"$fault\" is not its one message and the count:"
  fi
done

# Rows that place nothing, and a second row of one component, in a copy of the fixture.
copy="$build/copy"
mkdir "$copy"
cp -r "$fixture" "$copy/source"
printf '%s\n' '| 3 | `vanished` | — | a library no longer built |' '| 1 | `side` | — | side again |' \
  >>"$copy/source/README.md"
if LAYER_FAULT= python3 "$root/scripts/layer_check.py" "$copy/source" "$copy/build" >"$build/out" 2>&1; then
  fail "the layer check passed a row that names nothing and a component with two rows:"
fi
grep -qE "^layer check: $row: the row of vanished names neither a folder beside the README nor a library declared below it$" "$build/out" ||
  fail "the report does not name the row that names nothing:"
grep -qE "^layer check: $row: component side already has a row at $row;" "$build/out" ||
  fail "the report does not name the second row of a component:"
