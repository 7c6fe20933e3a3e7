#!/usr/bin/env bash
# A publisher's check of a pinned updater, as the README gives it: the digests `updpack pins`
# prints, checked by b3sum against the release's files, each "OK"; and the same check of a
# copy of the release with one byte changed, which b3sum refuses for that file alone.
#   pins-b3sum.sh WINE64_ROOT UPDPACK_EXE PINNED_EXE RELEASE_DIR (the packer runs in a 64-bit prefix)
set -uo pipefail
root=$1 updpack=$2 exe=$3 release=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# updpack.exe ends its lines with "\r\n".
if ! "$(dirname "$0")/wine-env.sh" --win64 "$root" "$updpack" pins "Z:$exe" | tr -d '\r' >"$scratch/pins.txt"; then
  echo "updpack.exe pins $exe failed"; exit 1
fi
cat "$scratch/pins.txt"
# The README's check, from the pins printed: b3sum's "DIGEST  NAME" lines.
check() { awk '$4 == "BLAKE3" {print $5 "  " $1}' "$scratch/pins.txt" | (cd "$1" && b3sum --check); }

checked=$(check "$release"); status=$?
echo "$checked"
[ $status -eq 0 ] || { echo "b3sum refused the release's own files"; exit 1; }
[ "$(grep -c ': OK$' <<<"$checked")" -eq 4 ] || { echo "not 4 files checked OK"; exit 1; }

cp -r "$release" "$scratch/changed"
printf 'X' | dd of="$scratch/changed/TESSARAX.exe" bs=1 seek=1000 conv=notrunc status=none
checked=$(check "$scratch/changed" 2>&1); status=$?
echo "$checked"
[ $status -ne 0 ] || { echo "b3sum took a changed TESSARAX.exe"; exit 1; }
grep -qx 'TESSARAX.exe: FAILED' <<<"$checked" || { echo "the changed file not named"; exit 1; }
[ "$(grep -c ': OK$' <<<"$checked")" -eq 3 ] || { echo "the other 3 files not OK"; exit 1; }
