#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time as a test: it starts from the seed corpus in the
# source tree with a fresh scratch corpus, so every run costs the same. A crash, leak or sanitizer
# report fails the run and leaves the input that caused it in WORK/crashes/.
set -euo pipefail
binary=$1 seconds=$2 work=$3 seeds=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/crashes"
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "$work/corpus" "$seeds"
