#!/usr/bin/env bash
# Installs what is missing, builds the programs optimised with clang 16 (build/release, preset
# "release") and runs TarnwickLink with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/phase.sh"
build=${TW_RELEASE_BUILD_DIR:-$root/build/release}

tw_phase packages deps.log "$root/scripts/deps.sh"
tw_one_compiler "$build"
tw_phase configure release-configure.log cmake --preset release -S "$root" -B "$build"
tw_phase build release-build.log cmake --build "$build" --target TarnwickLink -j "$(tw_jobs)"
exec "$build/companion-e2ee/cmd/tw-link/TarnwickLink" "$@"
