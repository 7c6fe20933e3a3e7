#!/usr/bin/env bash
# Mounts (or unmounts) a small tmpfs and makes it drive T: of the bench's Wine prefix, so
# that tests can fill a disk. Where mounting is not allowed it does nothing, and the tests
# that need T: skip, saying why; tools/test.sh shows the skips on the suite's line.
#   small-disk.sh ROOT mount|unmount
set -uo pipefail
root=$(mkdir -p "$1" && cd "$1" && pwd)
disk="$root/small-disk" drive="$root/prefix/dosdevices/t:"
case $2 in
mount)
  mkdir -p "$disk" "$root/prefix/dosdevices"
  mountpoint -q "$disk" || mount -t tmpfs -o size=4m tmpfs "$disk" 2>/dev/null ||
    sudo -n mount -t tmpfs -o size=4m tmpfs "$disk" 2>/dev/null ||
    { echo "small disk: mounting a tmpfs is not allowed here"; exit 0; }
  ln -sfn "$disk" "$drive" ;;
unmount)
  rm -f "$drive"
  if mountpoint -q "$disk"; then umount "$disk" 2>/dev/null || sudo -n umount "$disk"; fi ;;
esac
exit 0
