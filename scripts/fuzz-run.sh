#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time: new inputs go to a scratch corpus, the seeds are
# read from the source tree. A crash, leak or sanitizer report fails the run.
set -euo pipefail
binary=$1 seconds=$2 work=$3 seeds=$4
mkdir -p "$work"
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work" "$seeds"
