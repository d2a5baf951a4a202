#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs TarnwickLink with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=${TW_RELEASE_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=OFF \
  >/dev/null
cmake --build "$build" --target TarnwickLink -j "${TW_JOBS:-$(nproc)}" >/dev/null
exec "$build/companion-e2ee/cmd/tw-link/TarnwickLink" "$@"
