#!/usr/bin/env bash
# Configures the pinned preset in a scratch build folder as a publisher would, and checks
# that a release folder or signing set-up that cannot give a whole build is refused at
# configure time with a message naming what is missing (or, for the cases that must
# configure, that they do); that a configure or a build that fails leaves no shipped exe
# in the build folder; and that the pins follow the release files' bytes, not their times.
#   configure-refusals.sh SOURCE SCRATCH CASE
set -uo pipefail
source=$1 scratch=$2 case=$3
release=$scratch/release
rm -rf "$scratch" && mkdir -p "$release"
for name in TESSARAX.exe archive.ini extendZTX101.dat Instdata.pak; do
  echo "release file $name" > "$release/$name"
done
touch "$scratch/cert.pem" "$scratch/key.pem" "$scratch/both.p12"

# plant_exes: the shipped exes of an earlier build, where a pipeline takes them.
plant_exes() {
  for exe in LumivaneUpdate.exe updpack.exe; do echo "an earlier build's $exe" >"$scratch/build/$exe"; done
}
# expect_no_exes WHAT: none of them is left.
expect_no_exes() {
  for exe in LumivaneUpdate.exe updpack.exe; do
    [ ! -e "$scratch/build/$exe" ] || { echo "$1 left $scratch/build/$exe"; exit 1; }
  done
}
# configure_release [ARGUMENTS...]: the pinned preset on the release, which must configure.
configure_release() {
  (cd "$source" && cmake --preset pinned -B "$scratch/build" -DUPDATE_RELEASE_DIR="$release" "$@" \
    >"$scratch/configure.txt" 2>&1) || { cat "$scratch/configure.txt"; echo "the configure failed"; exit 1; }
}
# build_pins: makes the updater's pin table alone, as the build makes it before the exe.
build_pins() {
  cmake --build "$scratch/build" --target LumivaneUpdate_release_pins.cpp >"$scratch/build.txt" 2>&1 ||
    { cat "$scratch/build.txt"; echo "the pins were not made"; exit 1; }
}
# replace_with_older FILE TEXT: FILE gets new bytes and a time before the last build's, as
# rsync -a, cp -p and unzip leave a file they copy.
replace_with_older() {
  printf '%s' "$2" >"$1.new" && touch -d '2001-01-01 00:00' "$1.new" && mv "$1.new" "$1"
}

# build_says TEXT: the build's output holds TEXT (CMake wraps its messages: every run of
# blanks counts as one space).
build_says() {
  case $(tr -s ' \n' '  ' <"$scratch/build.txt") in
  *"$1"*) ;;
  *) cat "$scratch/build.txt"; echo "the build does not say: $1"; exit 1 ;;
  esac
}

# The cases that build, or fail after an earlier configure; each ends the script.
case $case in
PinsFollowTheBytes)
  configure_release && build_pins
  build_says "LumivaneUpdate pins the release in $release: its pins made anew"
  replace_with_older "$release/archive.ini" "release file archive.ini, made anew"
  digest=$(b3sum --no-names "$release/archive.ini" | sed 's/\(..\)/0x\1, /g; s/, $//')
  build_pins
  grep -qF "$digest" "$scratch/build/LumivaneUpdate_release_pins.cpp" ||
    { cat "$scratch/build.txt"; echo "the pins were not made anew for archive.ini's new bytes"; exit 1; }
  echo "pinned anew: archive.ini's new bytes, with a time before the last build's"
  rm -rf "$scratch"; exit 0 ;;
FailedConfigureLeavesNoExe)
  configure_release && plant_exes
  (cd "$source" && cmake --preset pinned -B "$scratch/build" -DUPDATE_RELEASE_DIR="$release" \
    -DSIGN_CERT="$scratch/cert.pem" -DSIGN_KEY="$scratch/nosuch.pem" >/dev/null 2>&1) &&
    { echo "the configure succeeded"; exit 1; }
  expect_no_exes "the failed configure"
  echo "no exe left by the failed configure"; rm -rf "$scratch"; exit 0 ;;
KeyRemovedAfterConfigure)
  configure_release -DSIGN_CERT="$scratch/cert.pem" -DSIGN_KEY="$scratch/key.pem" && plant_exes
  rm "$scratch/key.pem"
  cmake --build "$scratch/build" --target shipped_exes >"$scratch/build.txt" 2>&1 &&
    { echo "the build succeeded"; exit 1; }
  build_says "SIGN_KEY $scratch/key.pem: no such file"
  expect_no_exes "the failed build"
  echo "no exe left by the build without its key"; rm -rf "$scratch"; exit 0 ;;
FailedBuildLeavesNoExe)
  # A release file grown past what the updater takes, with an old time: the configure is
  # not run again, and the build fails at the pins, before any exe is linked.
  configure_release && plant_exes
  truncate -s 5G "$release/Instdata.pak" && touch -d '2001-01-01 00:00' "$release/Instdata.pak"
  cmake --build "$scratch/build" --target shipped_exes >"$scratch/build.txt" 2>&1 &&
    { echo "the build succeeded"; exit 1; }
  build_says "$release/Instdata.pak: 4 GiB or more"
  expect_no_exes "the failed build"
  echo "no exe left by the failed build"; rm -rf "$scratch"; exit 0 ;;
esac

# CASE: the arguments after `cmake --preset pinned`, and the message expected; for a
# configure that must succeed, none, and the lines its build.ninja must hold (and lack)
# instead. `before`: the arguments of a configure of the same folder first, which must succeed.
holds=() lacks=() before=()
case $case in
NoReleaseFolder) args=() expect="UPDATE_RELEASE_DIR is not set: this build pins the updater to the release's files, so it needs -DUPDATE_RELEASE_DIR=FOLDER, the folder that holds TESSARAX.exe, archive.ini, extendZTX101.dat, Instdata.pak" ;;
EmptyReleaseFolder) args=(-DUPDATE_RELEASE_DIR=) expect="UPDATE_RELEASE_DIR is not set" ;;
NoReleaseFolderAfterOne) before=(-DUPDATE_RELEASE_DIR="$release") args=() expect="UPDATE_RELEASE_DIR is not set" ;;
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
  holds=("-DEXE=$scratch/build/staged/LumivaneUpdate.exe -DCERT=$scratch/cert.pem -DKEY=$scratch/key.pem -DPKCS12= -DTIMESTAMP_URL=http://timestamp.invalid/"
         "-DEXE=$scratch/build/staged/updpack.exe -DCERT=$scratch/cert.pem -DKEY=$scratch/key.pem -DPKCS12= -DTIMESTAMP_URL=http://timestamp.invalid/") ;;
SignedThenUnsigned)
  before=(-DUPDATE_RELEASE_DIR="$release" -DSIGN_CERT="$scratch/cert.pem" -DSIGN_KEY="$scratch/key.pem")
  args=(-DUPDATE_RELEASE_DIR="$release") expect=""
  holds=("DESC = Release pins of LumivaneUpdate: from $release") lacks=("-DEXE=$scratch/build/staged/LumivaneUpdate.exe" "-DEXE=$scratch/build/staged/updpack.exe") ;;
*) echo "no case $case"; exit 1 ;;
esac

if [ ${#before[@]} -gt 0 ]; then
  (cd "$source" && cmake --preset pinned -B "$scratch/build" "${before[@]}" >"$scratch/before.txt" 2>&1) ||
    { cat "$scratch/before.txt"; echo "the first configure failed"; exit 1; }
  [ ${#args[@]} -eq 0 ] || grep -qF -- "-DCERT=$scratch/cert.pem" "$scratch/build/build.ninja" ||
    { echo "the first configure does not sign"; exit 1; }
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
