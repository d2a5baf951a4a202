#!/bin/bash
# Mounts a running read-only gateway with Debian's davfs2 and reads through the mount: sizes,
# a small file, a file of many chunks, and a mount refused for wrong credentials. davfs2 asks
# for the credentials on standard input, so they never appear in a command line.
#
# Directory listings are not checked: on this machine's kernel davfs2 answers every readdir with
# "Invalid argument", for nginx's WebDAV module as much as for the gateway.
set -u
serve="$1"
if ! command -v mount.davfs > /dev/null; then
  echo "SKIP: davfs2 is not installed (apt-get install davfs2; listed in scripts/packages/webdav-clients.txt)"
  exit 77
fi
if [[ $(id -u) -ne 0 || ! -c /dev/fuse ]]; then
  echo "SKIP: this machine cannot mount (davfs2 needs root and /dev/fuse)"
  exit 77
fi
work=$(mktemp -d)
mnt="$work/mnt"
before_cleanup='mountpoint -q "$mnt" 2> /dev/null && { timeout 60 umount "$mnt" || umount -l "$mnt"; }'
gross_size=1000000
source "$(dirname "$0")/serve.sh"
mkdir -p "$mnt" "$work/cache"
# A cache of its own, removed with the rest, instead of one more folder per run in the system's;
# davfs2 accepts it only with the owner and mode of the system's own cache folder.
chmod 711 "$work"
chown root:davfs2 "$work/cache"
chmod 775 "$work/cache"
printf 'use_locks 0\ncache_dir %s\n' "$work/cache" > "$work/davfs2.conf"
serve_share "$serve"
# davfs2 escapes the path of the URL it is given itself, so it takes the share's name as it is.
plain_url=${url//%20/ }
mount_davfs() { # password
  printf '%s\n%s\n' "$user" "$1" |
    timeout 60 mount -t davfs "$plain_url" "$mnt" -o "ro,conf=$work/davfs2.conf" > "$work/mount.log" 2>&1
}

if ! mount_davfs "wrong-$pass"; then
  check "wrong credentials are refused" 1 "$(grep -c 'rejected Basic challenge' "$work/mount.log")"
else
  check "wrong credentials are refused" "refused" "mounted"
  timeout 60 umount "$mnt"
fi

if mount_davfs "$pass"; then
  check "size of a file" 10 "$(stat -c %s "$mnt/ten.bin")"
  check "a folder" directory "$(stat -c %F "$mnt/Ordner")"
  check "small file" "hello world" "$(cat "$mnt/Ordner/gruss.txt")"
  check "file of many chunks" "$(sha256sum < "$work/share/gross.bin")" "$(sha256sum < "$mnt/gross.bin")"
  check "missing file" "" "$(cat "$mnt/fehlt.txt" 2> /dev/null)"
  check "unmount" 0 "$(timeout 60 umount "$mnt" > /dev/null 2>&1; echo $?)"
else
  check "mount" 0 1
  cat "$work/mount.log"
fi

finish_serving davfs2
