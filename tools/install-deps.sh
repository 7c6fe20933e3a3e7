#!/usr/bin/env bash
# Installs what building and testing the updater needs on Debian: the i686 MinGW-w64
# cross compilers, Wine (32-bit) with its own fonts (tools/run.sh gives its prefix their
# Marlett, which draws the caption buttons), xxHash's header and xxhsum, Xvfb and the Japanese font for screenshots, clang for the
# fuzzer, xdelta3 (run by the packer to make deltas), zstd and bsdiff (the general patch
# tools the delta benchmark sets the download beside), osslsigncode and openssl (signing
# the exes), dosfstools and fusefat (a FAT disk for the tests, mounted without the
# kernel's vfat), procps (pgrep finds the process that serves that disk), libfuse3's
# headers and pkg-config (the tests' file system that forgets what was not flushed),
# BLAKE3's C sources and b3sum (the release pins), libzstd's and libdivsufsort's headers
# and libraries (the packer's delta encoder). Idempotent: does nothing when
# everything is already there.
set -euo pipefail

packages=(cmake ninja-build g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
          binutils-mingw-w64-i686 googletest wine wine32:i386 fonts-wine
          libxxhash-dev xxhash xvfb xauth
          fonts-ipafont-gothic xdotool imagemagick clang libclang-rt-14-dev locales
          xdelta3 zstd bsdiff osslsigncode openssl dosfstools fusefat procps libfuse3-dev pkg-config
          librust-blake3-dev b3sum libzstd-dev libdivsufsort-dev)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Wine's ANSI code page follows the locale: ja_JP.UTF-8 gives code page 932.
if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
  as_root sed -i 's/^# *\(ja_JP.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen >/dev/null
fi
