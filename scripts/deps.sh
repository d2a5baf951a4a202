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
# The npm packages of the test peers (scripts/npm), installed with `npm ci` into a cache outside
# the source tree, and again only when their lock file changed.
install_npm() {
  local lock="$here/npm/package-lock.json"
  local target="${TW_NPM_DIR:-$HOME/.cache/tarnwick/npm}"
  [[ -f "$lock" ]] || return 0
  if ! command -v npm >/dev/null; then
    # Debian's own npm only where nodejs brought none: the two packages conflict.
    echo "installing npm"
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 npm >/dev/null
  fi
  local stamp="$target/package-lock.json"
  if [[ -d "$target/node_modules" ]] && cmp -s "$lock" "$stamp"; then
    echo "npm packages are installed"
    return 0
  fi
  echo "installing npm packages into $target"
  mkdir -p "$target"
  cp "$here/npm/package.json" "$lock" "$target/"
  (cd "$target" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
}

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

if ((${#missing[@]} == 0)); then
  echo "all ${#wanted[@]} packages are installed"
  install_npm
  exit 0
fi
echo "installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
echo "reading the package lists"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" |
  sed -nu -E 's/^Get:[0-9]+ [^ ]+ [^ ]+ [^ ]+ ([^ ]+) .*/  fetching \1/p; s/^Setting up ([^ ]+).*/  setting up \1/p'
install_npm
