#!/usr/bin/env bash
# Starts each program of a build as a user would and checks its first answer, so that what a build
# makes has run before anything is measured or counted on it:
#   TarnwickLink         `version --json`, `version` and `help`
#   TWFileService        the connection file it prints, and `info` served on it
#   tw-file-pair         A's and B's connection files, and its clean stop at the end of its input
#   TWFileExplorer       `--attached-stdio --config A` on a tw-file-pair, its ready line under Xvfb
#   tw-stream-control    `-attached-stdio` as the link program starts it, its ready line under Xvfb
#   TWStreamNative       `--lab-capabilities`
#   tw-registry-service  on a fresh state and key, a signed answer to a time query
#   tw-webdav-serve      a PROPFIND on the folder it serves
#
#   scripts/smoke.sh BUILD_DIR              every program above
#   scripts/smoke.sh BUILD_DIR PROGRAM...   these only, for a build of some targets
#
# One line per program, "smoke: PROGRAM ok: ..." or "smoke: PROGRAM failed: ..." followed by the
# end of its log. Every step waits for the answer it needs within a bound (TW_SMOKE_SECONDS,
# 120). The status is 1 when a program failed, and the last line names each one that did.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# < 1)); then
  echo "usage: scripts/smoke.sh BUILD_DIR [PROGRAM...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
bound=${TW_SMOKE_SECONDS:-120}

# The sanitized test build reports as it does in the tests.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

declare -A path=(
  [TarnwickLink]=companion-e2ee/cmd/tw-link/TarnwickLink
  [TWFileService]=stream-tools/cmd/file-service/TWFileService
  [tw-file-pair]=testing/filepair/tw-file-pair
  [TWFileExplorer]=tw_file_explorer/TWFileExplorer
  [tw-stream-control]=stream-tools/cmd/control/tw-stream-control
  [TWStreamNative]=TWStreamNative/TWStreamNative
  [tw-registry-service]=companion-e2ee/cmd/tw-registry-service/tw-registry-service
  [tw-webdav-serve]=testing/webdavserve/tw-webdav-serve
)
programs=(TarnwickLink TWFileService tw-file-pair TWFileExplorer tw-stream-control TWStreamNative
  tw-registry-service tw-webdav-serve)
if (($# > 0)); then programs=("$@"); fi
for name in "${programs[@]}"; do
  if [[ -z ${path[$name]:-} ]]; then
    echo "smoke: no check for '$name'; the programs are: ${!path[*]}" >&2
    exit 2
  fi
done

work=$(mktemp -d /tmp/tw-smoke.XXXXXX)
chmod 700 "$work"
# Nothing a program keeps lands in the user's cache.
export XDG_CACHE_HOME=$work/cache
started=()
xvfb_pid="" display=""
cleanup() {
  local pid
  for pid in "${started[@]}" $xvfb_pid; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# launch KEY COMMAND...: starts COMMAND with its standard input on a pipe this script holds open
# (fd $in_fd) and its standard output on one it reads (fd $out_fd), standard error into the log of
# the program checked, and a TMPDIR of its own ($tmp); its process ID in $pid.
pid="" in_fd="" out_fd="" tmp="" launched=0
launch() {
  local key=$1.$((++launched))
  shift
  tmp=$work/tmp-$key
  mkdir "$tmp"
  mkfifo "$work/$key.in" "$work/$key.out"
  TMPDIR=$tmp "$@" <"$work/$key.in" >"$work/$key.out" 2>>"$log" &
  pid=$!
  started+=("$pid")
  exec {in_fd}>"$work/$key.in"
  exec {out_fd}<"$work/$key.out"
}

# first_line FD: the next line of FD within the bound, in $line.
line=""
first_line() { IFS= read -r -t "$bound" line <&"$1"; }

# finish PID: its exit status, once it has exited within the bound (else it is killed). Once it is
# reaped its number may name another process, so the clean-up forgets it.
finish() {
  local status=0 left=() other
  if ! timeout "$bound" tail --pid="$1" -f /dev/null; then kill -KILL "$1" 2>/dev/null || true; fi
  wait "$1" || status=$?
  for other in "${started[@]}"; do [[ $other == "$1" ]] || left+=("$other"); done
  started=("${left[@]}")
  return "$status"
}

# with_display: a private X server of its own, started once; Xvfb takes the first free display
# under its lock file and writes its number once it accepts connections.
with_display() {
  [[ -n $display ]] && return 0
  mkfifo "$work/xvfb.display"
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$work/xvfb.display" \
    >>"$log" 2>&1 &
  xvfb_pid=$!
  local number=""
  IFS= read -r -t "$bound" number <"$work/xvfb.display" || true
  [[ -n $number ]] || { detail="Xvfb gave no display"; return 1; }
  display=:$number
}

detail=""

check_TarnwickLink() {
  local link=$build/${path[TarnwickLink]} json plain help
  json=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout "$bound" "$link" version --json 2>>"$log") ||
    { detail="version --json ended with status $?"; return 1; }
  [[ $json =~ ^\{\"version\":\"([^\"]+)\" ]] || { detail="version --json printed '$json'"; return 1; }
  plain=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout "$bound" "$link" version 2>>"$log") ||
    { detail="version ended with status $?"; return 1; }
  [[ $plain == "${BASH_REMATCH[1]}" ]] ||
    { detail="version printed '$plain', version --json '${BASH_REMATCH[1]}'"; return 1; }
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout "$bound" "$link" help 2>>"$log") ||
    { detail="help ended with status $?"; return 1; }
  [[ $help == "Tarnwick Link"* && $help == *"Automation commands:"* ]] ||
    { detail="help printed: $(head -c 200 <<<"$help")"; return 1; }
  detail="version $plain, help of $(wc -l <<<"$help") lines"
}

check_TWFileService() {
  launch file-service "$build/${path[TWFileService]}"
  local service=$pid connection url token answer status=0
  first_line "$out_fd" || { detail="no connection file printed"; return 1; }
  connection=$line
  [[ -f $connection ]] || { detail="printed '$connection', which is no file"; return 1; }
  url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' \
    "$connection") || { detail="connection file without a url"; return 1; }
  token=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' \
    "$connection") || { detail="connection file without a token"; return 1; }
  answer=$(curl -sS -m "$bound" -H "Authorization: Bearer $token" \
    --data-binary '{"side":"local","method":"info"}' "$url/api" 2>>"$log") ||
    { detail="info: curl ended with status $?"; return 1; }
  [[ $answer == '{"result":{"os":"linux","home":'* ]] ||
    { detail="info answered '$answer'"; return 1; }
  kill -TERM "$service"
  finish "$service" || status=$?
  ((status == 0)) || { detail="ended with status $status on SIGTERM"; return 1; }
  [[ ! -e $connection ]] || { detail="left its connection file behind"; return 1; }
  detail="info served on $url"
}

# pair: a tw-file-pair serving; A's and B's connection files in $pair_a and $pair_b.
pair_pid="" pair_in="" pair_tmp="" pair_a="" pair_b=""
pair() {
  launch file-pair "$build/${path[tw-file-pair]}"
  pair_pid=$pid pair_in=$in_fd pair_tmp=$tmp
  first_line "$out_fd" || { detail="tw-file-pair printed no connection file"; return 1; }
  pair_a=$line
  first_line "$out_fd" || { detail="tw-file-pair printed A's connection file only"; return 1; }
  pair_b=$line
  [[ -f $pair_a && -f $pair_b ]] || { detail="tw-file-pair printed '$pair_a', '$pair_b'"; return 1; }
}

# pair_stop: its input ends; it stops with status 0 and leaves nothing in its TMPDIR.
pair_stop() {
  local status=0
  exec {pair_in}>&-
  finish "$pair_pid" || status=$?
  ((status == 0)) || { detail="tw-file-pair ended with status $status"; return 1; }
  [[ -z $(ls -A "$pair_tmp") ]] || { detail="tw-file-pair left files in TMPDIR"; return 1; }
}

check_tw-file-pair() {
  pair || return 1
  pair_stop || return 1
  detail="A and B served, stopped at the end of its input"
}

check_TWFileExplorer() {
  with_display || return 1
  pair || return 1
  launch explorer env DISPLAY="$display" "$build/${path[TWFileExplorer]}" --attached-stdio \
    --config "$pair_a"
  local explorer=$pid status=0
  first_line "$out_fd" || { detail="no ready line"; return 1; }
  [[ $line == '{"type":"ready"}' ]] || { detail="first line '$line'"; return 1; }
  exec {in_fd}>&-
  finish "$explorer" || status=$?
  ((status == 0)) || { detail="ended with status $status at the end of its input"; return 1; }
  pair_stop || return 1
  detail="ready on A of a tw-file-pair"
}

check_tw-stream-control() {
  with_display || return 1
  launch control env DISPLAY="$display" "$build/${path[tw-stream-control]}" -attached-stdio \
    -initial-codec vp9 -initial-capture native-dxgi
  local control=$pid status=0
  first_line "$out_fd" || { detail="no ready line"; return 1; }
  [[ $line == '{"type":"ready"}' ]] || { detail="first line '$line'"; return 1; }
  exec {in_fd}>&-
  finish "$control" || status=$?
  ((status == 0)) || { detail="ended with status $status at the end of its input"; return 1; }
  detail="ready, attached"
}

check_TWStreamNative() {
  local out
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout "$bound" "$build/${path[TWStreamNative]}" \
    --lab-capabilities 2>>"$log") || { detail="ended with status $?"; return 1; }
  [[ $out == '{"contract":"tw-native-silent-test-v1",'* ]] ||
    { detail="printed '$out'"; return 1; }
  detail="$out"
}

check_tw-registry-service() {
  local key=$work/registry-signing-key port time status=0
  (umask 077 && head -c 32 /dev/urandom >"$key")
  # The audience of the service's peer test, whose client asks.
  launch registry "$build/${path[tw-registry-service]}" -listen 127.0.0.1:0 \
    -audience registry.peer.test -signing-key "$key" -state "$work/registry-state" \
    -accept-realm peer.test
  local registry=$pid
  first_line "$out_fd" || { detail="no listening line"; return 1; }
  [[ $line == "listening on 127.0.0.1:"* ]] || { detail="first line '$line'"; return 1; }
  port=${line##*:}
  time=$(timeout "$bound" /usr/bin/python3 "$root/scripts/smoke_registry_time.py" "$port" "$key" \
    2>>"$log") || { detail="no time reference: $(tail -n 1 "$log")"; return 1; }
  kill -TERM "$registry"
  finish "$registry" || status=$?
  ((status == 0)) || { detail="ended with status $status on SIGTERM"; return 1; }
  detail="time reference $time on port $port"
}

check_tw-webdav-serve() {
  local folder=$work/webdav url user password listing code status=0
  mkdir -p "$folder"
  printf 'smoke\n' >"$folder/smoke.txt"
  launch webdav "$build/${path[tw-webdav-serve]}" "$folder"
  local serve=$pid
  first_line "$out_fd" || { detail="no URL"; return 1; }
  url=$line
  first_line "$out_fd" || { detail="a URL, but no username"; return 1; }
  user=$line
  first_line "$out_fd" || { detail="a URL and a username, but no password"; return 1; }
  password=$line
  listing=$(curl -sS -g -m "$bound" -u "$user:$password" -X PROPFIND -H 'Depth: 1' \
    -w '\n%{http_code}' "$url" 2>>"$log") || { detail="PROPFIND: curl ended with status $?"; return 1; }
  code=${listing##*$'\n'}
  [[ $code == 207 && $listing == *"smoke.txt</D:href>"* ]] ||
    { detail="PROPFIND answered $code: $(head -c 200 <<<"$listing")"; return 1; }
  exec {in_fd}>&-
  finish "$serve" || status=$?
  ((status == 0)) || { detail="ended with status $status at the end of its input"; return 1; }
  detail="PROPFIND 207 on $url"
}

echo "smoke: $build"
failed=()
for name in "${programs[@]}"; do
  log=$work/$name.log
  : >"$log"
  detail=""
  if [[ ! -x $build/${path[$name]} ]]; then
    detail="not built: $build/${path[$name]}"
    ok=1
  else
    ok=0
    "check_$name" || ok=1
  fi
  if ((ok == 0)); then
    echo "smoke: $name ok: $detail"
  else
    echo "smoke: $name failed: $detail"
    tail -n "${TW_LOG_TAIL:-20}" "$log" | sed 's/^/  /'
    failed+=("$name")
  fi
done
if ((${#failed[@]} > 0)); then
  echo "smoke: failed: ${failed[*]}"
  exit 1
fi
echo "smoke: ${#programs[@]} programs answered"
