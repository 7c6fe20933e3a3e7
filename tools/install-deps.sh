#!/usr/bin/env bash
# Installs what building and testing the updater needs on Debian: the i686 MinGW-w64
# cross compilers (the updater) and the x86-64 ones (the packer for Windows), Wine (32-bit,
# and 64-bit for the packer) with its own fonts (tools/run.sh gives its prefix their
# Marlett, which draws the caption buttons), xxHash's header and xxhsum, Xvfb and the Japanese font for screenshots, clang for the
# fuzzer, xdelta3 (run by the packer to make deltas), zstd and bsdiff (the general patch
# tools the delta benchmark sets the download beside), osslsigncode and openssl (signing
# the exes), dosfstools and fusefat (a FAT disk for the tests, mounted without the
# kernel's vfat), procps (pgrep finds the process that serves that disk), libfuse3's
# headers and pkg-config (the tests' file system that forgets what was not flushed),
# BLAKE3's C sources and b3sum (the release pins), the Debian sources of zstd (libzstd) and
# libdivsufsort (the delta's coder and suffix sort, built with each toolchain: Debian has
# no MinGW build of them), fetched with `apt-get source` from a deb-src list of our own into
# /usr/local/src/lumivane, and npm (bench/real-pairs.sh fetches packages from the npm registry with
# it; a Node.js that brings its own npm keeps it). Idempotent: does nothing when
# everything is already there.
set -euo pipefail

packages=(cmake ninja-build g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
          binutils-mingw-w64-i686 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
          binutils-mingw-w64-x86-64 googletest wine wine32:i386 wine64 fonts-wine
          libxxhash-dev xxhash xvfb xauth
          fonts-ipafont-gothic xdotool imagemagick clang libclang-rt-14-dev locales
          xdelta3 zstd bsdiff osslsigncode openssl dosfstools fusefat procps libfuse3-dev pkg-config
          librust-blake3-dev b3sum dpkg-dev)
command -v npm >/dev/null || packages+=(npm)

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

# The sources of the libraries that every build compiles itself, each unpacked once into a
# folder named after the source package (cmake/delta_libraries.cmake finds them there). The
# deb-src list repeats the machine's own Debian suites (its deb entries for this release's
# codename), so the sources are of the same release as the binary packages.
source_root=/usr/local/src/lumivane
source_packages=(libzstd libdivsufsort)
source_list=/etc/apt/sources.list.d/lumivane-deb-src.sources

debian_suites() {
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # One "URI SUITE COMPONENTS" line per deb entry of the one-line lists and the deb822 files.
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?//p'
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$source_list" ] || continue
      awk '
        function flush() { if (deb && uri != "") { n = split(suites, s, " "); for (i = 1; i <= n; i++) print uri, s[i], comps } deb = 0; uri = suites = comps = "" }
        /^[[:space:]]*$/ { flush(); next }
        /^Types:/ { deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
        /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uri = $1 }
        /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
        /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
        END { flush() }' "$f"
    done
  } | awk -v c="$codename" '$2 ~ ("^" c "(-updates|-security|-backports)?$")' | sort -u
}

write_source_list() {
  debian_suites | awk '{ uri = $1; suite = $2; $1 = $2 = ""; sub(/^ +/, "")
    printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n", uri, suite, $0 }'
}

fetch=()
for p in "${source_packages[@]}"; do
  [ -f "$source_root/$p/.unpacked" ] || fetch+=("$p")
done
if [ ${#fetch[@]} -gt 0 ]; then
  wanted=$(write_source_list)
  [ -n "$wanted" ] || { echo "no Debian deb entry found in /etc/apt to take the sources from"; exit 1; }
  if [ "$(cat "$source_list" 2>/dev/null)" != "$wanted" ]; then
    printf '%s\n' "$wanted" | as_root tee "$source_list" >/dev/null
  fi
  as_root apt-get update -q
  for p in "${fetch[@]}"; do
    scratch=$(mktemp -d)
    # Its output only when it fails: as root it warns that the download is not sandboxed.
    (cd "$scratch" && apt-get source -q "$p" >source.log 2>&1) ||
      { cat "$scratch/source.log"; rm -rf "$scratch"; echo "apt-get source $p failed"; exit 1; }
    unpacked=$(find "$scratch" -mindepth 1 -maxdepth 1 -type d | head -1)
    as_root rm -rf "$source_root/$p"
    as_root mkdir -p "$source_root"
    as_root mv "$unpacked" "$source_root/$p"
    # The version it is, for whoever reads the folder; the mark that it is whole, last.
    basename "$unpacked" | as_root tee "$source_root/$p/.version" >/dev/null
    as_root touch "$source_root/$p/.unpacked"
    rm -rf "$scratch"
  done
fi
