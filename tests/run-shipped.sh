#!/usr/bin/env bash
# tools/run.sh --shipped, as a publisher runs it on a shipped folder and the old version's
# files: a whole shipped folder installs every file and records 1010; one that lacks a file
# changes nothing, and its boxes are each shown and shot.
#   run-shipped.sh SOURCE CASE PINNED_EXE RELEASE_DIR SCRATCH
set -uo pipefail
source=$1 case=$2 exe=$3 release=$4 scratch=$5
rm -rf "$scratch" && mkdir -p "$scratch/shipped" "$scratch/old"
fail() { echo "$*"; exit 1; }
names=(TESSARAX.exe archive.ini extendZTX101.dat Instdata.pak)
for f in "${names[@]}"; do
  echo "Lumivane 1.00: $f" >"$scratch/old/$f"
  cp "$release/$f" "$scratch/shipped/"
done
cp "$exe" "$scratch/shipped/LumivaneUpdate.exe"

case $case in
WholeRelease) want_status=0 want_file=new want_version=1010 want_shots=2 ;;
FileMissing) rm "$scratch/shipped/Instdata.pak"
  # The dialog, "更新ファイルが見つかりません。[Instdata.pak]", then the failure text.
  want_status=1 want_file=old want_version=1000 want_shots=3 ;;
*) fail "no case $case" ;;
esac

TRY_FOLDER=$scratch/try "$source/tools/run.sh" --shipped "$scratch/shipped" "$scratch/old" >"$scratch/said.txt" 2>&1
status=$?
cat "$scratch/said.txt"
[ $status -eq $want_status ] || fail "exit $status, not $want_status"
for f in "${names[@]}"; do
  grep -q "^  $f: $want_file" "$scratch/said.txt" || fail "$f is not said to be $want_file"
done
grep -qx "  the record's Version: $want_version" "$scratch/said.txt" || fail "the version is not said to be $want_version"
shots=$(ls "$scratch/try/screenshots" | wc -l)
[ "$shots" -eq $want_shots ] || fail "$shots screenshots, not $want_shots"
for shot in "$scratch/try/screenshots"/*; do
  [ "$(identify -format %wx%h "$shot")" = 420x380 ] || fail "$shot is no screenshot"
done
cmp -s "$release/TESSARAX.exe" "$scratch/shipped/TESSARAX.exe" || fail "the shipped folder was changed"
rm -rf "$scratch"
