#!/bin/bash
# Drives a running read-only gateway with Debian's cadaver, fed its commands on standard input:
# a listing (PROPFIND at depth 1), get and cat of a file, a refused write, and the refusal of
# wrong credentials. Credentials reach cadaver through a .netrc in a private HOME, as a person
# would keep them.
set -u
serve="$1"
if ! command -v cadaver > /dev/null; then
  echo "SKIP: cadaver is not installed (apt-get install cadaver; listed in scripts/packages/webdav-clients.txt)"
  exit 77
fi
work=$(mktemp -d)
source "$(dirname "$0")/serve.sh"
mkdir -p "$work/home" "$work/got"
serve_share "$serve"
contains() { # name pattern haystack
  if ! grep -qE -- "$2" <<< "$3"; then
    echo "FAIL $1: [$2] not in:"
    echo "$3"
    failures=$((failures + 1))
  fi
}
# cadaver runs the commands from standard input and exits at its end; its own exit status is 0
# whatever the server answered, so the checks read what it printed.
run_cadaver() { # netrc-password commands
  printf 'machine 127.0.0.1\nlogin %s\npassword %s\n' "$user" "$1" > "$work/home/.netrc"
  chmod 600 "$work/home/.netrc"
  (cd "$work/got" && HOME="$work/home" timeout 60 cadaver "$url" <<< "$2" 2>&1)
}

session=$(run_cadaver "$pass" "ls
cd Ordner
ls
cat gruss.txt
get gruss.txt
cd ..
get gross.bin
put $work/share/ten.bin neu.bin
quit")
contains "ls shows the folder" "^Coll: +Ordner " "$session"
contains "ls shows a file with its size" "^ +ten\.bin +10 " "$session"
contains "ls of the folder" "^ +gruss\.txt +12 " "$session"
contains "cat prints the content" "^hello world$" "$session"
check "get fetches the file" "hello world" "$(cat "$work/got/gruss.txt" 2> /dev/null)"
check "get of a file of several chunks" "$(sha256sum < "$work/share/gross.bin")" \
  "$(sha256sum < "$work/got/gross.bin" 2> /dev/null)"
contains "put is refused" "^403 Forbidden" "$session"
check "nothing was written" "" "$(ls "$work/share" | grep neu.bin)"

refused=$(run_cadaver "wrong-$pass" "ls
quit")
contains "wrong credentials meet the read-only realm" "Authentication required for Tarnwick read-only" "$refused"
contains "wrong credentials are refused" "rejected Basic challenge" "$refused"
check "no listing with wrong credentials" "" "$(grep -F ten.bin <<< "$refused")"

finish_serving cadaver
