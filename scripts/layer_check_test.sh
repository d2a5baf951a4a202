#!/usr/bin/env bash
# The layer check's own test: on a two-component fixture it passes while `upper` depends on the
# `lower` whose header it includes, and fails, naming that include and that target, once the
# dependency is dropped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fixture="$root/scripts/layer_check_test"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

configure() {
  rm -rf "$build/.cmake/api/v1/reply"
  mkdir -p "$build/.cmake/api/v1/query"
  touch "$build/.cmake/api/v1/query/codemodel-v2"
  cmake -S "$fixture" -B "$build" -DUPPER_DEPENDS_ON_LOWER="$1" >/dev/null
}

configure ON
python3 "$root/scripts/layer_check.py" "$fixture" "$build"

configure OFF
if python3 "$root/scripts/layer_check.py" "$fixture" "$build" 2>"$build/out"; then
  echo "the layer check passed an include outside the target's dependencies" >&2
  exit 1
fi
want='upper/upper.cc (target upper): #include "lower/lower.h" is a header of target lower, which upper does not depend on'
if ! grep -qF "$want" "$build/out"; then
  echo "the layer check's report does not name the include and the target:" >&2
  cat "$build/out" >&2
  exit 1
fi
