#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, as listed one per line in
# scripts/packages/*.txt, and those of the further lists named as arguments (the benchmarks'
# reference peers, scripts/packages/bench/peers.txt, which a test run has no use for). Only
# missing packages are installed, so a second run costs a moment.
# Each package is named as it is fetched and as it is set up, so a fresh machine shows progress.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t wanted < <(cat "$here"/packages/*.txt "$@" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]} == 0)); then
  echo "all ${#wanted[@]} packages are installed"
  exit 0
fi
echo "installing ${#missing[@]} packages: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
echo "reading the package lists"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" |
  sed -nu -E 's/^Get:[0-9]+ [^ ]+ [^ ]+ [^ ]+ ([^ ]+) .*/  fetching \1/p; s/^Setting up ([^ ]+).*/  setting up \1/p'
