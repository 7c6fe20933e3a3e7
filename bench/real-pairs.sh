#!/usr/bin/env bash
# Real release pairs for the delta benchmarks: two published versions of each of a few large
# packages, from Debian 12's archive (the older from bookworm and the newer from
# bookworm-security, or the other way round) or from the npm registry, fetched into
# FOLDER/debs and FOLDER/npm (kept for reruns), each checked against its SHA-256 below, and
# unpacked there. From each pair four files are hard-linked under the profile's names into
# FOLDER/real/PAIR/old and FOLDER/real/PAIR/new, the largest as Instdata.pak and a compiled
# program as TESSARAX.exe; FOLDER/real/PAIR/pair.txt names the package and its versions.
# When the machine's apt sources do not offer a version, a sources list of the bench's own
# (FOLDER/apt) is fetched and used through apt-get's options; the machine's stay as they are.
#   bench/real-pairs.sh FOLDER
set -euo pipefail
# A failure inside $(...) stops the script too: a file whose checksum is wrong among them.
shopt -s inherit_errexit
folder=$(mkdir -p "$1" && cd "$1" && pwd)
debs=$folder/debs npm=$folder/npm
mkdir -p "$debs" "$npm"

# PAIR KIND PACKAGES OLD NEW, then the pair's four files in the profile's order: TESSARAX.exe,
# archive.ini, extendZTX101.dat, Instdata.pak. KIND deb: PACKAGES (comma-separated, of one
# source, at one version) from Debian, unpacked together; npm: one package's tarball,
# unpacked, where the path package.tar is its folder tarred again without compression (an
# archive of assets as a game ships one).
pairs=(
  "libreoffice deb libreoffice-core 4:7.4.7-1+deb12u13 4:7.4.7-1+deb12u14
   usr/lib/libreoffice/program/libcuilo.so usr/share/doc/libreoffice-core/copyright
   usr/share/doc/libreoffice-core/changelog.Debian.gz usr/lib/libreoffice/program/libmergedlo.so"
  "openjdk deb openjdk-17-jre-headless 17.0.19+10-1~deb12u2 17.0.21.1+2-1~deb12u1
   usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so usr/lib/jvm/java-17-openjdk-amd64/release
   usr/lib/jvm/java-17-openjdk-amd64/lib/server/classes.jsa usr/lib/jvm/java-17-openjdk-amd64/lib/modules"
  "chromium deb chromium,chromium-common 150.0.7871.100-1~deb12u1 156.0.8078.159-1~deb12u1
   usr/lib/chromium/libvk_swiftshader.so usr/share/doc/chromium/copyright
   usr/lib/chromium/resources.pak usr/lib/chromium/chromium"
  "pdfjs npm pdfjs-dist 5.7.284 6.5.438
   package/wasm/openjpeg.wasm package/package.json package/build/pdf.worker.mjs package.tar"
  "thunderbird deb thunderbird 1:140.12.0esr-1~deb12u1 1:153.9.0esr-1~deb12u1
   usr/lib/thunderbird/librnp.so usr/lib/thunderbird/application.ini
   usr/share/thunderbird/omni.ja usr/lib/thunderbird/libxul.so"
)
names=(TESSARAX.exe archive.ini extendZTX101.dat Instdata.pak)

# The SHA-256 of each fetched file, by its name as fetched.
sums="
0ac9ac28fd30b566f7ee1ffbfcf566ca86baa6147ff23c5c16d2df8252516a45 libreoffice-core_4%3a7.4.7-1+deb12u13_amd64.deb
0f0bb000da8520b3b9a064e51c1c876e3aef56c9152078b5766685c812111267 libreoffice-core_4%3a7.4.7-1+deb12u14_amd64.deb
587784e0d7efa5256b2224c2f177850a2408485b19ab7e5cb206ceba6a6e9bd4 openjdk-17-jre-headless_17.0.19+10-1~deb12u2_amd64.deb
6bbc6940ce68e1faaefd6bb3495cfe018a96bde54e069697131b9b459b822293 openjdk-17-jre-headless_17.0.21.1+2-1~deb12u1_amd64.deb
9eb054fb52bbcd7a8c6407484be2337298ff8b1e19af14af2e7b497fa190ce4f chromium_150.0.7871.100-1~deb12u1_amd64.deb
9ba47e834fccfc539891a6d9b4c6deccf1fc950861e949ace77ef3337839c123 chromium_156.0.8078.159-1~deb12u1_amd64.deb
31326f6b71ce20a52e7bea9792bf7135d4ff802e1cdbc250960b1b46729998d2 chromium-common_150.0.7871.100-1~deb12u1_amd64.deb
415cb102cdc4e7b1f1fd3ae89a6209b01213da781998c5b1989f59f2b89f0bb9 chromium-common_156.0.8078.159-1~deb12u1_amd64.deb
f14db72530dec74fe666910e246242b9bb698df30f0e06622c4471b340a0413d pdfjs-dist-5.7.284.tgz
7461aefcd27c4ef0dd76f9ca5760f09466eb6b3f934432670c12132e7b3d6faa pdfjs-dist-6.5.438.tgz
563b86009cce39ff592a35b00afb35c0126c3a46f9a127feecb2e3b471b0d298 thunderbird_1%3a140.12.0esr-1~deb12u1_amd64.deb
94f859f7e3cab27d0f71abd21536d822d90dd256389ad2597ea45531ae1d27c9 thunderbird_1%3a153.9.0esr-1~deb12u1_amd64.deb
"

# Stops the script unless the file at PATH has its SHA-256 above.
check_sum() {
  local path=$1 want
  want=$(awk -v name="$(basename "$path")" '$2 == name {print $1}' <<<"$sums")
  if [ -z "$want" ] || [ "$(sha256sum "$path" | cut -d' ' -f1)" != "$want" ]; then
    echo "$path: not the file this bench was measured on (SHA-256 ${want:-unknown}); remove it to fetch it again" >&2
    exit 1
  fi
}

# apt-get's options for the bench's own sources list, made and fetched once.
own_sources() {
  local apt=$folder/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  cat > "$apt/sources.list" <<'LIST'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian-security bookworm-security main
LIST
  own=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
       -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache")
  [ -n "$(ls "$apt/lists" 2>/dev/null | grep -v partial)" ] || apt-get "${own[@]}" update -q >&2
}

# Fetches PACKAGE=VERSION into debs/ unless it is there; prints the .deb's path.
fetch_deb() {
  local package=$1 version=$2 file
  file=$(ls "$debs/${package}_${version/:/%3a}_"*.deb 2>/dev/null | head -1 || true)
  if [ -z "$file" ]; then
    # As root apt-get fetches as its own user, which cannot write here: it says so and
    # fetches as root.
    if ! (cd "$debs" && apt-get download -q "$package=$version" >&2 2>/dev/null); then
      own_sources
      (cd "$debs" && apt-get "${own[@]}" download -q "$package=$version" >&2)
    fi
    file=$(ls "$debs/${package}_${version/:/%3a}_"*.deb | head -1)
  fi
  check_sum "$file"
  echo "$file"
}

# Fetches PACKAGE@VERSION's tarball into npm/ unless it is there; prints its path.
fetch_npm() {
  local package=$1 version=$2 file
  file=$npm/$(echo "${package#@}" | tr / -)-$version.tgz
  [ -f "$file" ] || (cd "$npm" && npm pack -q "$package@$version" >/dev/null)
  check_sum "$file"
  echo "$file"
}

# Unpacks the pair's PACKAGES at VERSION into one folder unless it is there; prints its path.
unpack() {
  local kind=$1 packages=$2 version=$3 unpacked package file
  unpacked=$folder/$kind/x-${packages//[,@\/]/_}-${version//[:~+]/_}
  if [ ! -d "$unpacked" ]; then
    rm -rf "$unpacked.part" && mkdir -p "$unpacked.part"
    for package in ${packages//,/ }; do
      if [ "$kind" = deb ]; then
        file=$(fetch_deb "$package" "$version")
        dpkg-deb -x "$file" "$unpacked.part"
      else
        file=$(fetch_npm "$package" "$version")
        tar -xzf "$file" -C "$unpacked.part"
        # The same bytes from the same tarball on every machine: names sorted, owners and
        # times fixed.
        tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 --format=gnu \
          -cf "$unpacked.part/package.tar" -C "$unpacked.part" package
      fi
    done
    mv "$unpacked.part" "$unpacked"
  fi
  echo "$unpacked"
}

for pair in "${pairs[@]}"; do
  read -r name kind packages old new files <<<"$(echo $pair)"
  read -r -a paths <<<"$files"
  root=$folder/real/$name
  mkdir -p "$root/old" "$root/new" "$root/packed"
  for side in old new; do
    unpacked=$(unpack "$kind" "$packages" "${!side}")
    for i in 0 1 2 3; do ln -f "$unpacked/${paths[$i]}" "$root/$side/${names[$i]}"; done
  done
  echo "${packages//,/ + } $old -> $new" > "$root/pair.txt"
  echo "$name: $(cat "$root/pair.txt")"
done
