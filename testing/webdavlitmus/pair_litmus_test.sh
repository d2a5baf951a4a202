#!/bin/bash
# Runs Debian's litmus against the read-write gateway that side B of tw-file-pair starts for a
# writable share of side A: every request crosses the file-transfer wire. Its results must match
# those recorded for the local writable gateway in expected.txt.
set -u
pair="$1"
expected="$2"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=""
cleanup() {
  exec 5>&- 2>/dev/null
  [[ -n "$pid" ]] && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
command -v litmus >/dev/null || { echo "litmus is not installed (scripts/packages/webdav-litmus.txt)"; exit 1; }

mkdir -p "$work/tmp" "$work/share" "$work/run"
mkfifo "$work/in" "$work/out"
TMPDIR="$work/tmp" "$pair" < "$work/in" > "$work/out" 2> "$work/err" &
pid=$!
exec 5> "$work/in"
{ read -r a_file && read -r b_file; } < "$work/out" || {
  echo "tw-file-pair printed no connection files"; cat "$work/err"; exit 1; }

# call FILE METHOD ARGS: one local API call; its answer's JSON on standard output.
call() {
  local url token
  url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$1")
  token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$1")
  curl -s -H "Authorization: Bearer $token" \
    --data-binary "{\"side\":\"local\",\"method\":\"$2\",\"args\":$3}" "$url/api"
}
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval("d"+sys.argv[2]))' "$1" "$2"; }

granted=$(call "$a_file" readWriteGrant "{\"path\":\"$work/share\",\"confirmed\":true}")
share=$(field "$granted" '["result"]["id"]')
started=$(call "$b_file" webdavStart "{\"share\":\"$share\",\"mode\":\"rw\",\"confirmed\":true}")
# The answer carries the gateway's credentials: a failure shows its error only.
[[ $(field "$started" '["result"]["mode"]') == rw ]] || {
  echo "no read-write gateway: $(field "$started" '.get("error")')"; exit 1; }
url=$(field "$started" '["result"]["connection"]["url"]')
user=$(field "$started" '["result"]["connection"]["username"]')
pass=$(field "$started" '["result"]["connection"]["password"]')

(cd "$work/run" && timeout 600 litmus -k "$url" "$user" "$pass" > litmus.txt 2>&1)
python3 "$here/parse_litmus.py" < "$work/run/litmus.txt" | sed "s/^/writable /" > "$work/actual.txt"
grep '^writable ' "$expected" > "$work/expected.txt"
"$here/compare_results.sh" "$work/actual.txt" "$work/expected.txt"
