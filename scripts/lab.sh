#!/usr/bin/env bash
# The local lab: from a fresh Debian 12 machine to a completed call. Installs what is missing and
# builds the lab's programs (preset "release"), or with --programs BUILD_DIR takes that build's
# programs and link package as they are. Then, in a working directory of its own under /tmp,
# the lab deployment, its servers (PostgreSQL 15, the Registry on 127.0.0.1:7441, the relay on
# 127.0.0.1:7442 and the test Companion, tw-lab-servers), a copy of the link package, and
# TarnwickLink's `connect` by Computer ID followed by `status`, `discover`, `call`, the official
# MCP SDK client listing the Companion's tools through `TarnwickLink mcp`, and `disconnect`; then
# a second `connect`, `call` and `disconnect` with the package the first one left. Its own lines
# begin "lab: ", the servers' with their names; every step waits for the lines it needs within a
# bound, and a failing step is named with the end of its log, stops everything and ends with
# status 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

programs=""
while (($#)); do
  case $1 in
    --programs) programs=${2:?"--programs needs a build directory"}; shift 2 ;;
    *) echo "usage: scripts/lab.sh [--programs BUILD_DIR]" >&2; exit 2 ;;
  esac
done

if [[ -z $programs ]]; then
  source "$root/scripts/phase.sh"
  programs=${TW_RELEASE_BUILD_DIR:-$root/build/release}
  tw_phase packages deps.log "$root/scripts/deps.sh"
  tw_one_compiler "$programs"
  tw_phase configure release-configure.log cmake --preset release -S "$root" -B "$programs" \
    -DTW_LAB=ON
  tw_phase build lab-build.log cmake --build "$programs" -j "$(tw_jobs)" --target \
    TarnwickLink tw-link-package tw-lab-deployment tw-lab-servers tw-test-companion \
    tw-registry-service tw-relay-serve
  tw_phase smoke smoke.log "$root/scripts/smoke.sh" "$programs" TarnwickLink tw-registry-service
fi
programs=$(cd "$programs" && pwd)

# Bounds of the steps in seconds: a start of the sanitized test build on a loaded machine is slow.
step_bound=${TW_LAB_STEP_SECONDS:-240}

work=$(mktemp -d /tmp/tw-lab.XXXXXX)
echo "lab: working directory $work"
export XDG_CACHE_HOME=$work
link=$work/package/TarnwickLink

# Every line the lab waits for arrives on one channel, "SOURCE LINE": the servers', connect's,
# and "SOURCE-ended" when a program's output ends. The channel is held open both ways, so a read
# never meets its end.
mkfifo "$work/events"
exec {events}<>"$work/events"

servers_pid="" connect_pid="" servers_in=""

# copy SOURCE LOG: passes the lines of standard input on unchanged, into LOG and onto the channel.
copy() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line"
    printf '%s\n' "$line" >>"$2"
    printf '%s %s\n' "$1" "$line" >&"$events"
  done
  printf '%s-ended\n' "$1" >&"$events"
}

stop_all() {
  if [[ -n $connect_pid ]]; then kill -TERM "$connect_pid" 2>/dev/null || true; fi
  if [[ -n $servers_in ]]; then exec {servers_in}>&-; servers_in=""; fi
  if [[ -n $servers_pid ]]; then
    # The servers stop in order at the end of their input; what still runs after the bound is
    # ended.
    if ! wait_line servers "" "$step_bound"; then
      kill -TERM "$servers_pid" 2>/dev/null || true
    fi
    wait "$servers_pid" 2>/dev/null || true
    servers_pid=""
  fi
}

# fail STEP LOG: names the step with the end of its log, stops everything and ends with 1.
fail() {
  echo "lab: $1 failed; the end of $2:" >&2
  tail -n "${TW_LOG_TAIL:-40}" "$2" >&2 || true
  stop_all
  rm -rf "$work"
  exit 1
}

# wait_line SOURCE PREFIX BOUND: until SOURCE says a line that begins with PREFIX, which is left in
# $line, within BOUND seconds; fails when SOURCE ends first. With an empty PREFIX, until SOURCE
# ends.
declare -A ended=()
line=""
wait_line() {
  local source=$1 prefix=$2 deadline=$((SECONDS + $3)) event
  [[ -z $prefix && -n ${ended[$source]:-} ]] && return 0
  while ((SECONDS < deadline)); do
    IFS= read -r -t $((deadline - SECONDS)) event <&"$events" || return 1
    if [[ $event == *-ended ]]; then
      ended[${event%-ended}]=1
      [[ $event == "$source-ended" ]] || continue
      [[ -z $prefix ]] && return 0
      return 1
    fi
    if [[ -n $prefix && $event == "$source $prefix"* ]]; then
      line=${event#"$source "}
      return 0
    fi
  done
  return 1
}

step() { echo "lab: $*"; }

# The deployment the link package embeds, which the build wrote on the day it ran: one that
# tw-lab-deployment made today would not match a package built before midnight UTC.
embedded=$programs/companion-e2ee/csplinkruntime/lab-deployment
step "deployment: $embedded, the one the link package embeds"
if ! cp -R "$embedded" "$work/deployment" >"$work/deployment.log" 2>&1; then
  echo "this build embeds no lab deployment (a build with TW_LINK_EMBEDDED_* set)" \
    >>"$work/deployment.log"
  fail deployment "$work/deployment.log"
fi

step "servers: tw-lab-servers $work/deployment"
mkfifo "$work/servers.in" "$work/servers.out"
"$programs/testing/lab/tw-lab-servers" "$work/deployment" <"$work/servers.in" \
  >"$work/servers.out" 2>&1 &
servers_pid=$!
copy servers "$work/servers.log" <"$work/servers.out" &
exec {servers_in}>"$work/servers.in"
# Another program on the lab's ports (a lab, a test run, the benchmarks) is waited for by the
# servers within TW_LAB_PORTS_WAIT_SECONDS (300 by default); then they say so, naming the ports,
# and end.
wait_line servers "tw-lab-servers: password file " \
  $((step_bound + ${TW_LAB_PORTS_WAIT_SECONDS:-300})) || fail servers "$work/servers.log"
password_file=${line#tw-lab-servers: password file }

cp -a "$programs/tw-link-package" "$work/package"

# connect_once N: one `connect` by Computer ID, waited for until its owner serves.
connect_once() {
  local log=$work/connect-$1.log
  step "connect: TarnwickLink connect --endpoint-type companion --computer-id 123456789" \
    "--password-file $password_file"
  rm -f "$work/connect.out"
  mkfifo "$work/connect.out"
  connect_start=$EPOCHREALTIME
  "$link" connect --endpoint-type companion --computer-id 123456789 \
    --password-file "$password_file" >"$work/connect.out" 2>>"$log" &
  connect_pid=$!
  copy connect "$log" <"$work/connect.out" &
  ended[connect]=""
  wait_line connect "Tarnwick Link connected; private local IPC is ready." "$step_bound" \
    || fail connect "$log"
}

# client NAME WANT [STDIN]: one short client of the owner; its reply unchanged, which must hold
# WANT, and is left in $reply.
reply=""
client() {
  local name=$1 want=$2 log=$work/$1.log
  step "$name"
  reply=$(timeout "$step_bound" "$link" "$name" <<<"${3:-}" 2>"$log") || fail "$name" "$log"
  printf '%s\n' "$reply" | tee -a "$log"
  [[ $reply == *"$want"* ]] || fail "$name" "$log"
}

call_request='{"request_id":"lab-call","operation":"companion_system_info","arguments":{}}'

# call_once: the Companion's system facts, which name this machine, where it runs.
call_once() {
  client call '"completed"' "$call_request"
  [[ $reply == *"$(uname -n)"* ]] || fail "call (this machine's host name)" "$work/call.log"
}

# mcp_once: an agent's host, the official MCP SDK client from the npm packages that
# scripts/deps.sh installs, spawns `TarnwickLink mcp`; the owner's one free session is its first
# target, so the Companion's tools are listed beside the owner's own, and one is called.
npm_modules=${TW_NPM_DIR:-$HOME/.cache/tarnwick/npm}/node_modules
mcp_once() {
  local log=$work/mcp.log out
  step "mcp: node testing/lab/lab_mcp_list.mjs $npm_modules TarnwickLink $(uname -n)"
  out=$(timeout "$step_bound" node "$root/testing/lab/lab_mcp_list.mjs" "$npm_modules" "$link" \
    "$(uname -n)" 2>"$log") || { printf '%s\n' "$out" >>"$log"; fail mcp "$log"; }
  printf '%s\n' "$out" | tee -a "$log"
}

# disconnect_once N: `disconnect`, and `connect` ends with status 0.
disconnect_once() {
  client disconnect disconnecting
  wait_line connect "" "$step_bound" || fail "connect (its end)" "$work/connect-$1.log"
  # The owner has closed its output; its exit follows.
  local status=0
  wait "$connect_pid" || status=$?
  connect_pid=""
  ((status == 0)) || fail "connect (status $status)" "$work/connect-$1.log"
  step "connect ended with status 0"
}

connect_once 1
first_connect_start=$connect_start
client status opaque_framed_relay_v2
step "discover"
discovery=$(timeout "$step_bound" "$link" discover 2>"$work/discover.log") \
  || fail discover "$work/discover.log"
printf '%s\n' "$discovery" >>"$work/discover.log"
/usr/bin/python3 -c '
import json, sys
doc = json.loads(sys.argv[1])
def find(node, key):
    if isinstance(node, dict):
        if key in node: return node[key]
        node = list(node.values())
    if isinstance(node, list):
        for child in node:
            got = find(child, key)
            if got is not None: return got
    return None
endpoint, catalogs = find(doc, "endpoint"), find(doc, "catalogs")
if endpoint is None or not isinstance(catalogs, list): sys.exit(1)
print(f"endpoint {endpoint}, {len(catalogs)} catalogs")
' "$discovery" || fail discover "$work/discover.log"
call_once
call_end=$EPOCHREALTIME
mcp_once
# The session's media, whose state is read without opening it.
step "media status"
reply=$(timeout "$step_bound" "$link" media status 2>"$work/media.log") \
  || fail "media status" "$work/media.log"
printf '%s\n' "$reply" | tee -a "$work/media.log"
[[ $reply == *'"video":"stopped"'* ]] || fail "media status" "$work/media.log"
disconnect_once 1

step "again, with the agent identity the package holds"
connect_once 2
call_once
disconnect_once 2

stop_all
status=$(grep -c "^tw-lab-servers: all servers stopped$" "$work/servers.log" || true)
((status == 1)) || fail "servers (their stop)" "$work/servers.log"
rm -rf "$work"
seconds=$(/usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.2f}")' \
  "$first_connect_start" "$call_end")
echo "lab: seconds from connect to the completed call: $seconds"
