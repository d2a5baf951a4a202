#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# builds the fuzz targets with clang, and runs every test (the fuzz runs among them) in parallel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

jobs=${TW_JOBS:-$(nproc)}
fuzz_build=${TW_FUZZ_BUILD_DIR:-$root/build/fuzz}
test_build=${TW_TEST_BUILD_DIR:-$root/build/test}

cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTW_FUZZ=ON -DTW_TESTS=OFF -DTW_BENCH=OFF >/dev/null
cmake --build "$fuzz_build" --target fuzzers -j "$jobs"

cmake -S "$root" -B "$test_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON \
  -DTW_FUZZ_BUILD_DIR="$fuzz_build" -DTW_FUZZ_SECONDS="${TW_FUZZ_SECONDS:-30}" >/dev/null
# Every include within its target's dependencies, before anything is built.
python3 "$root/scripts/layer_check.py" "$root" "$test_build"
cmake --build "$test_build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$test_build" -j "$jobs" --output-on-failure --timeout 600
