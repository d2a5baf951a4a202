#!/usr/bin/env bash
# Installs what is missing, builds every program, test and fuzz target in one clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/test, preset "test"), and runs every test,
# the bounded fuzz runs among them, in parallel, then starts each program of the build as a user
# would (scripts/smoke.sh). At the end it prints the wall time of each phase and the ten slowest
# tests.
#
#   scripts/test.sh                 everything
#   scripts/test.sh -R cspvault     build everything, run the tests whose names match
#   scripts/test.sh --build-only    install, configure and build only (or TW_TEST_ONLY_BUILD=1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/phase.sh"

build_only=${TW_TEST_ONLY_BUILD:-0}
if [[ ${1:-} == --build-only ]]; then
  build_only=1
  shift
fi
jobs=$(tw_jobs)
build=${TW_TEST_BUILD_DIR:-$root/build/test}

tw_phase packages deps.log "$root/scripts/deps.sh"

tw_one_compiler "$build"
tw_phase configure test-configure.log cmake --preset test -S "$root" -B "$build"
# Every include within its target's dependencies, before anything is built.
tw_phase layers layer-check.log python3 "$root/scripts/layer_check.py" "$root" "$build"
# No direct clock read in production code beyond the known ones, which only shrink.
tw_phase clocks clock-check.log python3 "$root/scripts/clock_check.py" "$root"
tw_phase build test-build.log cmake --build "$build" -j "$jobs"
if [[ $build_only == 1 ]]; then
  tw_summary
  exit 0
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=$tw_log_dir/test-ctest.log
echo "== tests (log: $log)"
start=$SECONDS
status=0
ctest --test-dir "$build" -j "$(tw_test_jobs)" --output-on-failure --timeout 600 "$@" 2>&1 | tee "$log" ||
  status=$?
tw_timings+=("$(printf '%-12s %5ds' tests $((SECONDS - start)))")
# Each program of this build started as a user starts it, and its first answer checked.
smoke_log=$tw_log_dir/smoke.log
echo "== smoke (log: $smoke_log)"
start=$SECONDS
"$root/scripts/smoke.sh" "$build" 2>&1 | tee "$smoke_log" || status=1
tw_timings+=("$(printf '%-12s %5ds' smoke $((SECONDS - start)))")

tw_summary
python3 "$root/scripts/test_report.py" "$build/Testing/Temporary/LastTest.log" "$log"
exit "$status"
