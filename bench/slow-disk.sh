#!/usr/bin/env bash
# A game disk that is slow to write, for the bench: ext4 on a loop device backed by a file
# in a tmpfs, its writes throttled by the blkio cgroup (v1) to BYTES_PER_SECOND for the
# processes that `run` starts (the limit holds for the writes a process makes itself, as a
# flush does, not for the kernel's own writeback): a flush slow to end, for stop_bench.
# With `all`, every write to the disk is held to the limit, the kernel's writeback too (the
# root cgroup's limit): a disk slow for every writer, for apply_bench; no `run` needed.
# With READ_BYTES_PER_SECOND after `all`, every read from it is held to that too: a disk
# slow to read, for delta_bench's check of a base that is not in the page cache.
# DISK_MIB sets the disk's size (default 2900: a real pair's game folder; 4700 holds the
# synthetic set's old and new files, for which the machine needs that much free memory).
# As root.
#   [DISK_MIB=N] bench/slow-disk.sh up FOLDER BYTES_PER_SECOND [all [READ_BYTES_PER_SECOND]]  # FOLDER/disk is the slow disk
#   bench/slow-disk.sh run COMMAND...                    # COMMAND in the throttled cgroup
#   bench/slow-disk.sh down FOLDER
set -euo pipefail
cgroup=/sys/fs/cgroup/blkio/lumivane-slow-disk
root_limit=/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
root_read_limit=/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device
case "$1" in
up)
  folder=$2
  mkdir -p "$folder/ram" "$folder/disk"
  mib=${DISK_MIB:-2900}
  mount -t tmpfs -o size=$((mib + 100))m tmpfs "$folder/ram"
  truncate -s "${mib}M" "$folder/ram/disk.img"
  device=$(losetup --find --show "$folder/ram/disk.img")
  mkfs.ext4 -q "$device"
  mount "$device" "$folder/disk"
  mkdir -p "$cgroup"
  numbers=$(lsblk -ndo MAJ:MIN "$device" | tr -d ' ')
  echo "$numbers $3" > "$cgroup/blkio.throttle.write_bps_device"
  if [ "${4:-}" = all ]; then
    echo "$numbers $3" > "$root_limit"
    echo "$device on $folder/disk, every write to it throttled to $3 bytes/s"
    if [ -n "${5:-}" ]; then
      echo "$numbers $5" > "$root_read_limit"
      echo "$device on $folder/disk, every read from it throttled to $5 bytes/s"
    fi
  else
    echo "$device on $folder/disk, writes throttled to $3 bytes/s"
  fi
  ;;
run)
  shift
  echo $$ > "$cgroup/cgroup.procs"
  exec "$@"
  ;;
down)
  folder=$2
  device=$(findmnt -no SOURCE "$folder/disk")
  numbers=$(lsblk -ndo MAJ:MIN "$device" | tr -d ' ')
  echo "$numbers 0" > "$root_limit"
  echo "$numbers 0" > "$root_read_limit"
  umount "$folder/disk"
  losetup -d "$device"
  umount "$folder/ram"
  rmdir "$cgroup" 2>/dev/null || true
  ;;
esac
