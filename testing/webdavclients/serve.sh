# Sourced by the client tests: a small share served read-only by tw-webdav-serve, its connection
# in $url, $user and $pass, and the checks' bookkeeping. The caller sets $work (a fresh temporary
# folder) and may set $before_cleanup to a command run first when the script ends.
#
# serve_share SERVE: makes $work/share (Ordner/gruss.txt, ten.bin, gross.bin of $gross_size
# random bytes) and starts the server over it; standard input of the server stays open on fd 3
# until finish_serving closes it.
serve_pid=
failures=0
gross_size=${gross_size:-300000}

cleanup() {
  [[ -n "${before_cleanup:-}" ]] && eval "$before_cleanup"
  exec 3>&- 4<&- 2> /dev/null
  [[ -n "$serve_pid" ]] && wait "$serve_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

serve_share() {
  mkdir -p "$work/share/Ordner"
  printf 'hello world\n' > "$work/share/Ordner/gruss.txt"
  printf 'abcdefghij' > "$work/share/ten.bin"
  head -c "$gross_size" /dev/urandom > "$work/share/gross.bin"
  mkfifo "$work/in" "$work/out"
  "$1" -name "Mein Laufwerk" "$work/share" < "$work/in" > "$work/out" 2> "$work/err" &
  serve_pid=$!
  exec 3> "$work/in"
  exec 4< "$work/out"
  { read -r -t 60 url && read -r -t 60 user && read -r -t 60 pass; } <&4 || {
    echo "no connection printed"
    cat "$work/err"
    exit 1
  }
}

check() { # name want got
  if [[ "$2" != "$3" ]]; then
    echo "FAIL $1: want [$2] got [$3]"
    failures=$((failures + 1))
  fi
}

# Closes the server's standard input, checks that it ends cleanly, and exits with the verdict;
# on a failure the server's warnings follow.
finish_serving() { # name of the client
  exec 3>&-
  wait "$serve_pid"
  check "server exit status" 0 "$?"
  serve_pid=
  if [[ $failures -ne 0 ]]; then
    echo "--- server"
    cat "$work/err"
    exit 1
  fi
  echo "all $1 checks passed"
}
