#!/usr/bin/env bash
# Configures the pinned preset in a scratch build folder as a publisher would, and checks
# that a release folder or signing set-up that cannot give a whole build is refused at
# configure time with a message naming what is missing (or, for the cases that must
# configure, that they do).
#   configure-refusals.sh SOURCE SCRATCH CASE
set -uo pipefail
source=$1 scratch=$2 case=$3
release=$scratch/release
rm -rf "$scratch" && mkdir -p "$release"
for name in TESSARAX.exe archive.ini extendZTX101.dat Instdata.pak; do
  echo "release file $name" > "$release/$name"
done
touch "$scratch/cert.pem" "$scratch/key.pem" "$scratch/both.p12"

# CASE: the arguments after `cmake --preset pinned`, and the message expected; for a
# configure that must succeed, none, and the lines its build.ninja must hold (and lack)
# instead. `before`: the arguments of a configure of the same folder first, which must succeed.
holds=() lacks=() before=()
case $case in
NoReleaseFolder) args=() expect="UPDATE_RELEASE_DIR is not set: this build pins the updater to the release's files, so it needs -DUPDATE_RELEASE_DIR=FOLDER, the folder that holds TESSARAX.exe, archive.ini, extendZTX101.dat, Instdata.pak" ;;
EmptyReleaseFolder) args=(-DUPDATE_RELEASE_DIR=) expect="UPDATE_RELEASE_DIR is not set" ;;
FolderThatDoesNotExist) args=(-DUPDATE_RELEASE_DIR="$scratch/nosuch") expect="UPDATE_RELEASE_DIR $scratch/nosuch: no such folder; it must hold the release's TESSARAX.exe, archive.ini, extendZTX101.dat, Instdata.pak" ;;
OneFileMissing) rm "$release/Instdata.pak"
  args=(-DUPDATE_RELEASE_DIR="$release") expect="UPDATE_RELEASE_DIR $release has no file Instdata.pak" ;;
FolderInAFilesPlace) rm "$release/archive.ini" && mkdir "$release/archive.ini"
  args=(-DUPDATE_RELEASE_DIR="$release") expect="UPDATE_RELEASE_DIR $release has no file archive.ini" ;;
EveryFileMissing) rm "$release"/*
  args=(-DUPDATE_RELEASE_DIR="$release") expect="UPDATE_RELEASE_DIR $release has no file TESSARAX.exe, archive.ini, extendZTX101.dat, Instdata.pak" ;;
WholeRelease) args=(-DUPDATE_RELEASE_DIR="$release") expect=""
  holds=("DESC = Release pins of LumivaneUpdate: from $release") ;;
CertificateWithoutKey) args=(-DUPDATE_RELEASE_DIR="$release" -DSIGN_CERT="$scratch/cert.pem")
  expect="SIGN_KEY is not set: signing needs SIGN_CERT and SIGN_KEY, or SIGN_PKCS12" ;;
KeyWithoutCertificate) args=(-DUPDATE_RELEASE_DIR="$release" -DSIGN_KEY="$scratch/key.pem")
  expect="SIGN_CERT is not set: signing needs SIGN_CERT and SIGN_KEY, or SIGN_PKCS12" ;;
KeyThatDoesNotExist) args=(-DUPDATE_RELEASE_DIR="$release" -DSIGN_CERT="$scratch/cert.pem" -DSIGN_KEY="$scratch/nosuch.pem")
  expect="SIGN_KEY $scratch/nosuch.pem: no such file" ;;
Pkcs12AndCertificate) args=(-DUPDATE_RELEASE_DIR="$release" -DSIGN_PKCS12="$scratch/both.p12" -DSIGN_CERT="$scratch/cert.pem")
  expect="SIGN_PKCS12 holds the certificate and the key: give it alone, or SIGN_CERT with SIGN_KEY" ;;
Pkcs12ThatDoesNotExist) args=(-DUPDATE_RELEASE_DIR="$release" -DSIGN_PKCS12="$scratch/nosuch.p12")
  expect="SIGN_PKCS12 $scratch/nosuch.p12: no such file" ;;
SignedRelease) args=(-DUPDATE_RELEASE_DIR="$release" -DSIGN_CERT="$scratch/cert.pem" -DSIGN_KEY="$scratch/key.pem"
                     -DSIGN_TIMESTAMP_URL=http://timestamp.invalid/) expect=""
  holds=("-DEXE=$scratch/build/LumivaneUpdate.exe -DCERT=$scratch/cert.pem -DKEY=$scratch/key.pem -DPKCS12= -DTIMESTAMP_URL=http://timestamp.invalid/"
         "-DEXE=$scratch/build/updpack.exe -DCERT=$scratch/cert.pem -DKEY=$scratch/key.pem -DPKCS12= -DTIMESTAMP_URL=http://timestamp.invalid/") ;;
SignedThenUnsigned)
  before=(-DUPDATE_RELEASE_DIR="$release" -DSIGN_CERT="$scratch/cert.pem" -DSIGN_KEY="$scratch/key.pem")
  args=(-DUPDATE_RELEASE_DIR="$release") expect=""
  holds=("DESC = Release pins of LumivaneUpdate: from $release") lacks=("-DEXE=$scratch/build/LumivaneUpdate.exe" "-DEXE=$scratch/build/updpack.exe") ;;
*) echo "no case $case"; exit 1 ;;
esac

if [ ${#before[@]} -gt 0 ]; then
  (cd "$source" && cmake --preset pinned -B "$scratch/build" "${before[@]}" >"$scratch/before.txt" 2>&1) ||
    { cat "$scratch/before.txt"; echo "the first configure failed"; exit 1; }
  grep -qF -- "-DCERT=$scratch/cert.pem" "$scratch/build/build.ninja" || { echo "the first configure does not sign"; exit 1; }
fi

printed=$(cd "$source" && cmake --preset pinned -B "$scratch/build" "${args[@]}" 2>&1)
rc=$?
# CMake wraps its messages: compare with every run of blanks as one space.
flat=$(printf '%s' "$printed" | tr -s ' \n' '  ')
if [ -z "$expect" ]; then
  [ $rc -eq 0 ] || { printf '%s\n' "$printed"; echo "the configure failed (rc $rc); it should have succeeded"; exit 1; }
  for line in "${holds[@]}"; do
    grep -qF -- "$line" "$scratch/build/build.ninja" || { echo "build.ninja lacks: $line"; exit 1; }
  done
  for line in "${lacks[@]}"; do
    ! grep -qF -- "$line" "$scratch/build/build.ninja" || { echo "build.ninja holds: $line"; exit 1; }
  done
  echo "configured: ${holds[*]}"; rm -rf "$scratch"; exit 0
fi
if [ $rc -eq 0 ]; then
  printf '%s\n' "$printed"; echo "the configure succeeded; it should have said: $expect"; exit 1
fi
case $flat in
*"$expect"*) echo "refused: $expect" ;;
*) printf '%s\n' "$printed"; echo "the configure failed without saying: $expect"; exit 1 ;;
esac
rm -rf "$scratch"
