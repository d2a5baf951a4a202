#!/usr/bin/env bash
# Installs what is missing, the benchmarks' reference peers among it (scripts/packages/bench/),
# builds the optimised benchmark programs with clang 16 (build/bench, preset "bench"), starts the
# programs they start as a user would (scripts/smoke.sh), runs tw-bench and tw-viewer-bench with
# three repetitions each and prints one table: each benchmark with our figure, the reference's,
# the median `ratio`, its spread, the goal from bench/goals.txt and whether it is met. A
# comparison that could not run says why in its row.
#
#   scripts/bench.sh               every benchmark
#   scripts/bench.sh Vault         those whose names match the regular expression
#   scripts/bench.sh --check Vault the same, and the exit status is 1 when a row with a goal falls
#                                  short of it by more than its spread (the rows are named)
#
# The figures move with what else the machine does: the table's head names the load average at
# the start of each program and the file system the benchmarks write to.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/phase.sh"
build=${TW_BENCH_BUILD_DIR:-$root/build/bench}
check=()
if [[ ${1:-} == --check ]]; then
  check=(--check)
  shift
fi
filter=${1:-.}
repetitions=${TW_BENCH_REPETITIONS:-3}

tw_phase packages deps.log "$root/scripts/deps.sh" "$root"/scripts/packages/bench/*.txt
tw_one_compiler "$build"
tw_phase configure bench-configure.log cmake --preset bench -S "$root" -B "$build"
tw_phase build bench-build.log cmake --build "$build" --target tw-bench tw-viewer-bench \
  -j "$(tw_jobs)"
# The programs the benchmarks start, started first as a user starts them.
tw_phase smoke smoke.log "$root/scripts/smoke.sh" "$build" TarnwickLink tw-registry-service

results=()
ended_early=0
for program in bench/tw-bench TWStreamNative/bench/tw-viewer-bench; do
  name=${program##*/}
  json=$tw_log_dir/$name.json
  log=$tw_log_dir/$name.log
  rm -f "$json"
  echo "== $name (log: $log)"
  start=$SECONDS
  status=0
  "$build/$program" --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" \
    --benchmark_out="$json" --benchmark_out_format=json >"$log" 2>&1 || status=$?
  tw_timings+=("$(printf '%-12s %5ds' "$name" $((SECONDS - start)))")
  if ((status != 0)); then
    echo "!! $name ended with status $status; the rows it did not reach are missing; see $log" >&2
    ended_early=1
  fi
  # A program whose filter matches none of its benchmarks writes no results.
  if [[ -s $json ]]; then results+=("$json"); fi
done

tw_summary
if ((${#results[@]} == 0)); then
  echo "no benchmark matches '$filter'"
  exit 1
fi
echo
python3 "$root/bench/bench_table.py" "${check[@]}" "$root/bench/goals.txt" "${results[@]}"
# A check cannot pass on the rows of a program that did not reach them.
if ((${#check[@]} > 0 && ended_early)); then
  echo "check: a benchmark program ended early; its missing rows were not judged"
  exit 1
fi
