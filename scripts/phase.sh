# Shared by the scripts: one line per phase, the phase's output in a log, and on failure the end of
# that log and its path. Source it; it defines tw_phase and tw_summary.

tw_log_dir=${TW_LOG_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/logs}
mkdir -p "$tw_log_dir"
tw_timings=()

# tw_phase NAME LOG COMMAND... runs COMMAND with its output in $tw_log_dir/LOG.
tw_phase() {
  local name=$1 log=$tw_log_dir/$2
  shift 2
  echo "== $name (log: $log)"
  local start=$SECONDS status=0
  "$@" >"$log" 2>&1 || status=$?
  tw_timings+=("$(printf '%-12s %5ds' "$name" $((SECONDS - start)))")
  if ((status != 0)); then
    echo "!! $name failed with status $status; the last lines of $log:" >&2
    tail -n "${TW_LOG_TAIL:-40}" "$log" >&2
    echo "!! full log: $log" >&2
    # A full disk shows only as a compiler or linker that crashed or stopped without a word.
    df -Ph "$tw_log_dir" 2>/dev/null | awk 'NR == 2 { print "!! disk: " $4 " free of " $2 " on " $6 }' >&2
    exit "$status"
  fi
}

# tw_summary prints the wall time of each phase that ran.
tw_summary() {
  echo "== wall time per phase"
  local line
  for line in "${tw_timings[@]}"; do echo "   $line"; done
}

# tw_jobs prints how many compilers, linkers or tests may run at once: TW_JOBS when set, else one
# per core while each has 1.5 GiB of the memory available (a sanitised unit of ours takes up to
# 1.7 GB to compile), so that a machine with many cores and little memory does not lose a compiler
# or linker to the kernel's out-of-memory killer.
tw_jobs() {
  if [[ -n ${TW_JOBS:-} ]]; then
    echo "$TW_JOBS"
    return
  fi
  local cores available_kib by_memory
  cores=$(nproc)
  available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  by_memory=$((${available_kib:-0} / (1536 * 1024)))
  ((by_memory >= 1)) || by_memory=1
  echo $((cores < by_memory ? cores : by_memory))
}

# tw_one_compiler BUILD: every preset builds with clang 16. A build directory configured earlier
# with another compiler cannot switch in place, so its cache is removed and the configure phase
# that follows starts anew.
tw_one_compiler() {
  if [[ -f $1/CMakeCache.txt ]] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$1/CMakeCache.txt"; then
    echo "== $1 was configured with another compiler; configuring it anew"
    rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
  fi
}

# tw_test_jobs prints how many tests may run at once: TW_TEST_JOBS when set, else twice tw_jobs
# but at most four more. Most tests spend much of their time waiting for their servers, child
# programs and windows, so a test per core left the cores half idle: on 2 cores ninety suites of
# the Link runtime, the Registry and the gateway took 217 s two at a time and 130 s four at a
# time, for the same CPU. On many cores the few extra tests fill the waits; twice as many would
# only load the servers that answer within a run window. One more for the chain of timely suites
# (cmake/tarnwick.cmake), which holds a place from the start and mostly waits.
tw_test_jobs() {
  if [[ -n ${TW_TEST_JOBS:-} ]]; then
    echo "$TW_TEST_JOBS"
    return
  fi
  local jobs
  jobs=$(tw_jobs)
  echo $(((jobs * 2 < jobs + 4 ? jobs * 2 : jobs + 4) + 1))
}
