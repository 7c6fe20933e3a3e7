#!/usr/bin/env bash
# A game disk that is slow to flush, for bench/stop_bench: ext4 on a loop device backed by a
# file in a tmpfs, its writes throttled by the blkio cgroup (v1) to BYTES_PER_SECOND for the
# processes that `run` starts (the limit holds for the writes a process makes itself, as a
# flush does, not for the kernel's own writeback). As root.
#   bench/slow-disk.sh up FOLDER BYTES_PER_SECOND    # FOLDER/disk is the slow disk
#   bench/slow-disk.sh run COMMAND...                # COMMAND in the throttled cgroup
#   bench/slow-disk.sh down FOLDER
set -euo pipefail
cgroup=/sys/fs/cgroup/blkio/lumivane-slow-disk
case "$1" in
up)
  folder=$2
  mkdir -p "$folder/ram" "$folder/disk"
  mount -t tmpfs -o size=3g tmpfs "$folder/ram"
  truncate -s 2900M "$folder/ram/disk.img"
  device=$(losetup --find --show "$folder/ram/disk.img")
  mkfs.ext4 -q "$device"
  mount "$device" "$folder/disk"
  mkdir -p "$cgroup"
  echo "$(lsblk -ndo MAJ:MIN "$device" | tr -d ' ') $3" > "$cgroup/blkio.throttle.write_bps_device"
  echo "$device on $folder/disk, writes throttled to $3 bytes/s"
  ;;
run)
  shift
  echo $$ > "$cgroup/cgroup.procs"
  exec "$@"
  ;;
down)
  folder=$2
  device=$(findmnt -no SOURCE "$folder/disk")
  umount "$folder/disk"
  losetup -d "$device"
  umount "$folder/ram"
  rmdir "$cgroup" 2>/dev/null || true
  ;;
esac
