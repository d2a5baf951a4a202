#!/usr/bin/env bash
# Runs one fuzz target, or each in turn, for longer than the tests do:
#
#   scripts/fuzz.sh                    list the targets
#   scripts/fuzz.sh TARGET [SECONDS]   run TARGET (default 600 s)
#   scripts/fuzz.sh all [SECONDS]      run every target in turn
#
# The corpus it grows is kept outside the tree, in $TW_FUZZ_CORPUS_DIR/TARGET (default
# ~/.cache/tarnwick/fuzz/TARGET), and grows from run to run; inputs that crash land in its crashes/
# folder. Seeds come from the target's corpus folder in the tree, which this never writes. The
# targets come from the test build (build/test); TW_FUZZ_PRESET=fuzz uses the optimised fuzz build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/phase.sh"
preset=${TW_FUZZ_PRESET:-test}
build=$root/build/$preset
corpora=${TW_FUZZ_CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/fuzz}
target=${1:-} seconds=${2:-600}

if [[ ! -f $build/fuzzers.tsv ]]; then
  tw_phase configure "$preset-configure.log" cmake --preset "$preset" -S "$root" -B "$build"
fi
if [[ -z $target ]]; then
  echo "fuzz targets (scripts/fuzz.sh TARGET [SECONDS]):"
  cut -f1 "$build/fuzzers.tsv" | sed 's/^/  /'
  exit 0
fi
if [[ $target == all ]]; then
  mapfile -t targets < <(cut -f1 "$build/fuzzers.tsv")
elif grep -q "^$target	" "$build/fuzzers.tsv"; then
  targets=("$target")
else
  echo "no fuzz target named '$target'; scripts/fuzz.sh lists them" >&2
  exit 2
fi
tw_phase build "$preset-fuzz-build.log" cmake --build "$build" -j "$(tw_jobs)" \
  --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for name in "${targets[@]}"; do
  IFS=$'\t' read -r _ binary seeds < <(grep "^$name	" "$build/fuzzers.tsv")
  mkdir -p "$corpora/$name/crashes"
  echo "== fuzzing $name for ${seconds}s (corpus: $corpora/$name)"
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$corpora/$name/crashes/" "$corpora/$name" "$seeds"
done
