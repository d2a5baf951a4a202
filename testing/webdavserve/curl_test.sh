#!/bin/bash
# Drives a running read-only gateway with curl: the refusals, PROPFIND at each depth, GET and HEAD
# with ranges and conditionals, and the close when standard input ends; then the same folder
# served writable.
set -u
serve="$1"
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/share/Ordner"
printf 'hello world' > "$work/share/Ordner/gruss.txt"
printf 'abcdefghij' > "$work/share/ten.bin"
mkfifo "$work/in" "$work/out"
"$serve" -name "Mein Laufwerk" "$work/share" < "$work/in" > "$work/out" &
pid=$!
exec 3> "$work/in"
exec 4< "$work/out"
read -r url <&4 && read -r user <&4 && read -r pass <&4 || { echo "no connection printed"; exit 1; }
hostport=${url#http://}
hostport=${hostport%%/*}
failures=0
check() {  # name want got
  if [[ "$2" != "$3" ]]; then echo "FAIL $1: want [$2] got [$3]"; failures=$((failures + 1)); fi
}
c() { curl -s -g --max-time 30 -u "$user:$pass" "$@"; }

check "options status" 200 "$(c -o /dev/null -w '%{http_code}' -X OPTIONS "$url")"
check "options dav" "1" "$(c -D - -o /dev/null -X OPTIONS "$url" | tr -d '\r' | sed -n 's/^DAV: //p')"
check "no credentials" 401 "$(curl -s -o /dev/null -w '%{http_code}' "$url")"
check "wrong password" 401 "$(curl -s -o /dev/null -w '%{http_code}' -u "$user:x" "$url")"
check "localhost name" 403 "$(c -o /dev/null -w '%{http_code}' -H "Host: localhost:${hostport#*:}" "$url")"
check "origin" 403 "$(c -o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' "$url")"
check "outside prefix" 404 "$(c -o /dev/null -w '%{http_code}' "http://$hostport/other/")"
check "depth infinity" 403 "$(c -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: infinity' "$url")"
check "depth 0 status" 207 "$(c -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' "$url")"
listing=$(c -X PROPFIND -H 'Depth: 1' "$url")
check "depth 1 lists folder" 1 "$(grep -c '<D:href>/Mein%20Laufwerk/Ordner/</D:href>' <<<"$listing")"
check "depth 0 skips children" 0 "$(c -X PROPFIND -H 'Depth: 0' "$url" | grep -c 'ten.bin')"
check "get" "hello world" "$(c "${url}Ordner/gruss.txt")"
check "range" "cdef" "$(c -r 2-5 "${url}ten.bin")"
check "range status" 206 "$(c -o /dev/null -w '%{http_code}' -r 2-5 "${url}ten.bin")"
check "unsatisfiable" 416 "$(c -o /dev/null -w '%{http_code}' -r 20-30 "${url}ten.bin")"
check "head length" 10 "$(c -I "${url}ten.bin" | tr -d '\r' | sed -n 's/^Content-Length: //Ip')"
etag=$(c -I "${url}ten.bin" | tr -d '\r' | sed -n 's/^ETag: //Ip')
check "etag present" 1 "$([[ -n "$etag" ]] && echo 1)"
check "if-none-match" 304 "$(c -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "${url}ten.bin")"
check "if-match other" 412 "$(c -o /dev/null -w '%{http_code}' -H 'If-Match: "nope"' "${url}ten.bin")"
check "missing" 404 "$(c -o /dev/null -w '%{http_code}' "${url}fehlt.txt")"
check "put refused" 403 "$(c -o /dev/null -w '%{http_code}' -T /dev/null "${url}neu.txt")"
check "no-store" "no-store" "$(c -I "${url}ten.bin" | tr -d '\r' | sed -n 's/^Cache-Control: //Ip')"

exec 3>&-
wait "$pid"
check "exit status" 0 "$?"

# The same folder served writable.
mkfifo "$work/win" "$work/wout"
"$serve" -write "$work/share" < "$work/win" > "$work/wout" &
wpid=$!
exec 5> "$work/win"
exec 6< "$work/wout"
read -r url <&6 && read -r user <&6 && read -r pass <&6 || { echo "no writable connection"; exit 1; }
check "writable dav" "1, 2" "$(c -D - -o /dev/null -X OPTIONS "$url" | tr -d '\r' | sed -n 's/^DAV: //p')"
printf 'neu' > "$work/upload"
check "put" 201 "$(c -o /dev/null -w '%{http_code}' -T "$work/upload" "${url}neu.txt")"
check "put landed" "neu" "$(cat "$work/share/neu.txt")"
check "mkcol" 201 "$(c -o /dev/null -w '%{http_code}' -X MKCOL "${url}Neu")"
check "move" 201 "$(c -o /dev/null -w '%{http_code}' -X MOVE -H "Destination: ${url}Neu/n.txt" "${url}neu.txt")"
check "delete" 204 "$(c -o /dev/null -w '%{http_code}' -X DELETE "${url}Neu")"
check "proppatch refused" 403 "$(c -o /dev/null -w '%{http_code}' -X PROPPATCH "${url}ten.bin")"
exec 5>&-
wait "$wpid"
check "writable exit status" 0 "$?"

# The program's own help and command-line errors.
help=$("$serve" -h 2>&1)
check "help status" 0 "$?"
check "help names the folder" 1 "$(grep -c '^usage: tw-webdav-serve .*FOLDER$' <<<"$help")"
check "help says when it stops" 1 "$(grep -c 'serves until standard input ends' <<<"$help")"
"$serve" </dev/null >/dev/null 2>&1
check "no folder status" 2 "$?"
missing=$("$serve" "$work/missing" </dev/null 2>&1 >/dev/null)
check "missing folder status" 1 "$?"
check "missing folder named" 1 \
  "$(grep -c "^tw-webdav-serve: cannot serve $work/missing: No such file or directory$" <<<"$missing")"
: >"$work/plain"
ln -s "$work" "$work/link"
for case in "relative:not an absolute path" "$work/plain:not a folder" \
            "$work/link:a symbolic link, which is never followed"; do
  folder=${case%%:*} want=${case#*:}
  got=$("$serve" "$folder" </dev/null 2>&1 >/dev/null)
  check "$folder refused in English" "tw-webdav-serve: cannot serve $folder: $want" "$got"
  got=$("$serve" -write "$folder" </dev/null 2>&1 >/dev/null)
  check "$folder refused in English" "tw-webdav-serve: cannot serve $folder: $want" "$got"
done
if [[ $failures -ne 0 ]]; then exit 1; fi
echo "all curl checks passed"
