#!/usr/bin/env bash
# Real release pairs for the delta benchmarks: two published versions of each of two large
# Debian 12 packages, the older from bookworm-security and the newer from bookworm (or the
# other way round), fetched with `apt-get download` into FOLDER/debs (kept for reruns) and
# unpacked there. From each pair four files are hard-linked under the profile's names into
# FOLDER/real/PAIR/old and FOLDER/real/PAIR/new, the largest as Instdata.pak and a compiled
# program as TESSARAX.exe; FOLDER/real/PAIR/pair.txt names the package and its versions.
# When the machine's apt sources do not offer a version, a sources list of the bench's own
# (FOLDER/apt) is fetched and used through apt-get's options; the machine's stay as they are.
#   bench/real-pairs.sh FOLDER
set -euo pipefail
folder=$(mkdir -p "$1" && cd "$1" && pwd)
debs=$folder/debs
mkdir -p "$debs"

# PAIR PACKAGE OLD NEW, then the package's four files in the profile's order: TESSARAX.exe,
# archive.ini, extendZTX101.dat, Instdata.pak.
pairs=(
  "libreoffice libreoffice-core 4:7.4.7-1+deb12u13 4:7.4.7-1+deb12u14
   usr/lib/libreoffice/program/libcuilo.so usr/share/doc/libreoffice-core/copyright
   usr/share/doc/libreoffice-core/changelog.Debian.gz usr/lib/libreoffice/program/libmergedlo.so"
  "openjdk openjdk-17-jre-headless 17.0.19+10-1~deb12u2 17.0.21.1+2-1~deb12u1
   usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so usr/lib/jvm/java-17-openjdk-amd64/release
   usr/lib/jvm/java-17-openjdk-amd64/lib/server/classes.jsa usr/lib/jvm/java-17-openjdk-amd64/lib/modules"
)
names=(TESSARAX.exe archive.ini extendZTX101.dat Instdata.pak)

# apt-get's options for the bench's own sources list, made and fetched once.
own_sources() {
  local apt=$folder/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  cat > "$apt/sources.list" <<'EOF'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
  own=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
       -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache")
  [ -n "$(ls "$apt/lists" 2>/dev/null | grep -v partial)" ] || apt-get "${own[@]}" update -q >&2
}

# Fetches PACKAGE=VERSION into debs/ unless it is there; prints the .deb's path.
fetch() {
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
  echo "$file"
}

for pair in "${pairs[@]}"; do
  read -r name package old new files <<<"$(echo $pair)"
  read -r -a paths <<<"$files"
  root=$folder/real/$name
  mkdir -p "$root/old" "$root/new" "$root/packed"
  for side in old new; do
    version=${!side}
    deb=$(fetch "$package" "$version")
    unpacked=$debs/x-$package-${version//[:~+]/_}
    [ -d "$unpacked" ] || { dpkg-deb -x "$deb" "$unpacked.part" && mv "$unpacked.part" "$unpacked"; }
    for i in 0 1 2 3; do ln -f "$unpacked/${paths[$i]}" "$root/$side/${names[$i]}"; done
  done
  echo "$package $old -> $new" > "$root/pair.txt"
  echo "$name: $(cat "$root/pair.txt")"
done
