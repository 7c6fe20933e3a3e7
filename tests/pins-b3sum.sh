#!/usr/bin/env bash
# A publisher's check of a pinned updater, as the README gives it: the digests `updpack pins`
# prints, checked by b3sum against the release's files, passes only with all four "OK". It
# fails for a copy of the release with one byte changed (naming that file alone), and for
# an exe that holds no pins: an unpinned updater, a text file, a missing file.
#   pins-b3sum.sh WINE64_ROOT UPDPACK_EXE PINNED_EXE UNPINNED_EXE RELEASE_DIR (the packer runs in a
#   64-bit prefix)
set -uo pipefail
root=$1 updpack=$2 pinned=$3 unpinned=$4 release=$5
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

# check EXE FOLDER: the README's pipeline (updpack.exe ends its lines with "\r\n").
check() {
  "$(dirname "$0")/wine-env.sh" --win64 "$root" "$updpack" pins "Z:$1" | tr -d '\r' |
    awk '$4 == "BLAKE3" {print $5 "  " $1}' | (cd "$2" && b3sum --check) |
    awk '{print} / OK$/ {ok++} END {exit ok != 4}'
}

checked=$(check "$pinned" "$release") || { echo "$checked"; fail "the check refused the release's own files"; }
echo "$checked"
[ "$(grep -c ': OK$' <<<"$checked")" -eq 4 ] || fail "not 4 files checked OK"

cp -r "$release" "$scratch/changed"
printf 'X' | dd of="$scratch/changed/TESSARAX.exe" bs=1 seek=1000 conv=notrunc status=none
checked=$(check "$pinned" "$scratch/changed" 2>&1) && { echo "$checked"; fail "the check took a changed TESSARAX.exe"; }
echo "$checked"
grep -qx 'TESSARAX.exe: FAILED' <<<"$checked" || fail "the changed file not named"
[ "$(grep -c ': OK$' <<<"$checked")" -eq 3 ] || fail "the other 3 files not OK"

echo "a note" >"$scratch/notes.txt"
for exe in "$unpinned" "$scratch/notes.txt" "$scratch/nosuch.exe"; do
  checked=$(check "$exe" "$release" 2>&1) && { echo "$checked"; fail "the check passed for $exe"; }
  echo "refused: $exe"
done
