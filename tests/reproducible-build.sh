#!/usr/bin/env bash
# Checks that the shipped exes are reproducible: the source folder copied to another path,
# configured as BUILD was and built there at another time (SOURCE_DATE_EPOCH, which a
# linker may take for its time stamp, set to a moment of 1970), gives each TARGET the very
# bytes that BUILD's own FILE holds.
#   reproducible-build.sh SOURCE BUILD SCRATCH CONFIGURE-ARGUMENTS... -- TARGET=FILE...
# FILE lies in BUILD; the copy's file is at the same place in its own build folder.
set -uo pipefail
source=$1 build=$2 scratch=$3; shift 3
configure=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
shift
fail() { echo "$*"; exit 1; }

# Deeper and elsewhere, so that no path of the first build could match by chance.
copy=$scratch/elsewhere/and/deeper/source
rm -rf "$scratch" && mkdir -p "$copy" || fail "cannot make $copy"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf - ||
  fail "cannot copy $source to $copy"
cmake -S "$copy" -B "$scratch/build" -G Ninja "${configure[@]}" >"$scratch/configure.txt" 2>&1 ||
  { cat "$scratch/configure.txt"; fail "the copy does not configure"; }
targets=()
for pair in "$@"; do targets+=(--target "${pair%%=*}"); done
SOURCE_DATE_EPOCH=1 cmake --build "$scratch/build" "${targets[@]}" >"$scratch/build.txt" 2>&1 ||
  { cat "$scratch/build.txt"; fail "the copy does not build"; }

differ=0
for pair in "$@"; do
  file=${pair#*=}
  again=$scratch/build/${file#"$build"/}
  if cmp -s "$file" "$again"; then
    echo "same bytes: $file and $again ($(stat -c %s "$file") bytes)"
  else
    echo "DIFFERENT: $file and $again; bytes that differ (offset from 1, octal values):"
    cmp -l "$file" "$again" | head -8
    differ=1
  fi
done
[ $differ -eq 0 ] || exit 1
rm -rf "$scratch"
