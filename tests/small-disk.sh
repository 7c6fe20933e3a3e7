#!/usr/bin/env bash
# Mounts (or unmounts) the tests' disks in the bench's Wine prefix: a small tmpfs as drive
# T:, so that tests can fill a disk; a FAT32 image (made with mkfs.vfat, mounted through
# fusefat: no kernel vfat needed) as drive F:, a disk without hard links, the process id
# of the fusefat that serves it in ROOT/fat-disk.pid, for the tests that count what it
# writes (/proc/PID/io); and the crash tests' recording file system (RECORDING_FS, FUSE)
# over a scratch folder as drive P:, and again refusing hard links as Q:, each writing its
# record beside the prefix (crash-disk-p.log, crash-disk-q.log). Where mounting is not
# allowed it does nothing, and the tests that need a drive skip, saying why;
# tools/test.sh shows the skips on the suite's line.
#   small-disk.sh ROOT mount RECORDING_FS | small-disk.sh ROOT unmount
set -uo pipefail
root=$(mkdir -p "$1" && cd "$1" && pwd)
disk="$root/small-disk" drive="$root/prefix/dosdevices/t:"
fat="$root/fat-disk" fatImage="$root/fat-disk.img" fatDrive="$root/prefix/dosdevices/f:"
case $2 in
mount)
  mkdir -p "$disk" "$root/prefix/dosdevices"
  if mountpoint -q "$disk" || mount -t tmpfs -o size=4m tmpfs "$disk" 2>/dev/null ||
    sudo -n mount -t tmpfs -o size=4m tmpfs "$disk" 2>/dev/null; then
    ln -sfn "$disk" "$drive"
  else
    echo "small disk: mounting a tmpfs is not allowed here"
  fi
  mkdir -p "$fat"
  if mountpoint -q "$fat" ||
    { rm -f "$fatImage" && truncate -s 64M "$fatImage" && mkfs.vfat -F 32 "$fatImage" >/dev/null 2>&1 &&
      fusefat -o rw+ "$fatImage" "$fat" >/dev/null 2>&1; }; then
    ln -sfn "$fat" "$fatDrive"
    for pid in $(pgrep -x fusefat); do
      if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF " $fatImage $fat "; then
        echo "$pid" >"$root/fat-disk.pid"
      fi
    done
  else
    echo "FAT disk: mounting a FAT image through fusefat is not possible here"
  fi
  for letter in p q; do
    at="$root/crash-disk-$letter" backing="$root/crash-backing-$letter"
    options=(); [ $letter = q ] && options=(-o nolink)
    mkdir -p "$at" "$backing"
    if mountpoint -q "$at" || "$3" "$backing" "$at" "$root/crash-disk-$letter.log" "${options[@]}" >/dev/null 2>&1; then
      ln -sfn "$at" "$root/prefix/dosdevices/$letter:"
    else
      echo "recording disk $letter: mounting a FUSE file system is not possible here"
    fi
  done ;;
unmount)
  rm -f "$drive" "$fatDrive"
  if mountpoint -q "$disk"; then umount "$disk" 2>/dev/null || sudo -n umount "$disk"; fi
  if mountpoint -q "$fat"; then fusermount -u "$fat"; fi
  rm -f "$fatImage" "$root/fat-disk.pid"
  for letter in p q; do
    rm -f "$root/prefix/dosdevices/$letter:"
    if mountpoint -q "$root/crash-disk-$letter"; then umount "$root/crash-disk-$letter" 2>/dev/null || umount -l "$root/crash-disk-$letter"; fi
    rm -rf "$root/crash-backing-$letter" "$root/crash-disk-$letter.log"
  done ;;
esac
exit 0
