#!/bin/bash
# Runs Debian's litmus WebDAV suites against tw-webdav-serve, read-only and writable, and
# compares each test's result with expected.txt: a test recorded as passing that no longer passes
# fails the run; a test that passes although it is recorded as failing is reported so that the
# record can be brought up to date. Every recorded failure carries the reason it fails by design.
set -u
serve="$1"
expected="$2"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for fd in 5 6; do eval "exec $fd>&-" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
command -v litmus >/dev/null || { echo "litmus is not installed (scripts/packages/webdav-litmus.txt)"; exit 1; }

# run MODE FD [serve options...]: serves a fresh folder and runs every litmus suite against it.
run() {
  local mode=$1 fd=$2
  shift 2
  mkdir -p "$work/$mode/share" "$work/$mode/run"
  mkfifo "$work/$mode/in" "$work/$mode/out"
  "$serve" "$@" "$work/$mode/share" < "$work/$mode/in" > "$work/$mode/out" 2> "$work/$mode/err" &
  pids+=($!)
  eval "exec $fd> \"$work/$mode/in\""
  local url user pass
  { read -r url && read -r user && read -r pass; } < "$work/$mode/out" || {
    echo "tw-webdav-serve ($mode) printed no connection"; cat "$work/$mode/err"; exit 1; }
  (cd "$work/$mode/run" && timeout 600 litmus -k "$url" "$user" "$pass" > litmus.txt 2>&1)
  python3 "$here/parse_litmus.py" < "$work/$mode/run/litmus.txt" | sed "s/^/$mode /" \
    >> "$work/actual.txt"
  eval "exec $fd>&-"
}

: > "$work/actual.txt"
run readonly 5
run writable 6 -write

"$here/compare_results.sh" "$work/actual.txt" "$expected"
