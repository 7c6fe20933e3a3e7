#!/usr/bin/env bash
# Checks the signature the build puts on an exe: osslsigncode verifies it against the
# tests' own root, and refuses it against another root, unsigned, or with one byte
# flipped; signing changes no byte of what was linked, and with the signature removed the
# exe is the unsigned one again; the signed exe keeps its mode, and the signing says what it
# signed with whose certificate; a PKCS#12 file signs with its password taken from
# SIGN_PASSWORD; a signing that fails leaves no exe behind, and a time-stamping server that
# cannot be reached is told as that alone; a key that needs a password never waits for one
# in a terminal.
#   signature.sh CASE OSSLSIGNCODE OBJDUMP SIGN_SCRIPT CERTS SIGNED UNSIGNED PACKER SCRATCH
# SIGNED is the updater the build signed; UNSIGNED the same updater unsigned; PACKER
# an unsigned updpack.exe; CERTS the folder of make-test-certificates.sh.
set -uo pipefail
case=$1 osslsigncode=$2 objdump=$3 sign_script=$4 certs=$5 signed=$6 unsigned=$7 packer=$8 scratch=$9
rm -rf "$scratch" && mkdir -p "$scratch"
fail() { echo "$*"; exit 1; }

# expect_verified EXE ROOT / expect_refused EXE ROOT [WORDS]: osslsigncode's verdict.
verify() { "$osslsigncode" verify -CAfile "$2" "$1" >"$scratch/verify.txt" 2>&1; }
expect_verified() {
  verify "$1" "$2" && grep -q '^Signature verification: ok' "$scratch/verify.txt" ||
    { cat "$scratch/verify.txt"; fail "$1 does not verify against $2"; }
  echo "verified: $1 against $2"
}
expect_refused() {
  if verify "$1" "$2"; then cat "$scratch/verify.txt"; fail "$1 verifies against $2"; fi
  [ -z "${3:-}" ] || grep -q -- "$3" "$scratch/verify.txt" ||
    { cat "$scratch/verify.txt"; fail "refused, but not for a digest $3"; }
  echo "refused: $1 against $2${3:+ ($3)}"
}

# flip FILE OFFSET: inverts the byte at OFFSET.
flip() {
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  [ -n "$byte" ] || fail "$1 has no byte at $2"
  printf "\\$(printf %03o $((byte ^ 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# section_offset EXE NAME: where the section's bytes start in the file.
section_offset() {
  local hex
  hex=$("$objdump" -h "$1" | awk -v name="$2" '$2 == name { print $6 }')
  [ -n "$hex" ] || fail "$1 has no section $2"
  echo $((16#$hex))
}
# signature_middle EXE: the middle of the certificate table (its file offset and size are
# data directory entry 4).
signature_middle() {
  local entry
  entry=$("$objdump" -p "$1" | awk '/^Entry 4 / { print $3, $4 }')
  [ -n "$entry" ] || fail "$1 has no certificate table entry"
  set -- $entry
  [ $((16#$2)) -gt 0 ] || fail "the certificate table is empty"
  echo $((16#$1 + 16#$2 / 2))
}

# sign EXE [ARGUMENTS...]: the build's own signing step, run as the build runs it.
sign() {
  local exe=$1; shift
  cmake -DOSSLSIGNCODE="$osslsigncode" -DEXE="$exe" "$@" -P "$sign_script" >"$scratch/sign.txt" 2>&1
}

# sign_in_a_terminal EXE [ARGUMENTS...]: the same, with a terminal as the build's has one
# when a person starts it, and nobody at it: a signing that asks there for a password is
# stopped after a minute.
sign_in_a_terminal() {
  local exe=$1; shift
  local command
  command=$(printf '%q ' cmake -DOSSLSIGNCODE="$osslsigncode" -DEXE="$exe" "$@" -P "$sign_script")
  timeout 60 script -qec "$command >$(printf '%q' "$scratch/sign.txt") 2>&1" /dev/null </dev/null >/dev/null
  local status=$?
  [ $status -ne 124 ] || { cat "$scratch/sign.txt"; fail "the signing waited in the terminal"; }
  return $status
}

# says TEXT: sign.txt holds TEXT (CMake wraps its messages: every run of blanks counts as
# one space).
says() {
  case $(tr -s ' \n' '  ' <"$scratch/sign.txt") in
  *"$1"*) ;;
  *) cat "$scratch/sign.txt"; fail "the signing does not say: $1" ;;
  esac
}

# expect_signing_refused [--in-a-terminal] MESSAGE ARGUMENTS...: signing a copy of the
# packer fails, says MESSAGE, and leaves neither it nor a half-made one behind.
expect_signing_refused() {
  local how=sign
  if [ "$1" = --in-a-terminal ]; then how=sign_in_a_terminal; shift; fi
  local message=$1; shift
  cp "$packer" "$scratch/updpack.exe"
  if $how "$scratch/updpack.exe" "$@"; then fail "signing succeeded"; fi
  cat "$scratch/sign.txt"
  says "$message"
  for left in "$scratch/updpack.exe" "$scratch/updpack.exe.signed" "$scratch/updpack.exe.stamped"; do
    [ ! -e "$left" ] || fail "$left was left behind"
  done
}
refused="signing $scratch/updpack.exe failed (a password is read from SIGN_PASSWORD)"

copy=$scratch/flipped.exe
case $case in
Verifies) expect_verified "$signed" "$certs/root.pem" ;;
OtherRootRefused) expect_refused "$signed" "$certs/other-root.pem" ;;
UnsignedRefused) expect_refused "$unsigned" "$certs/root.pem" ;;
FlippedCodeByte)
  cp "$signed" "$copy" && flip "$copy" $(($(section_offset "$copy" .text) + 256))
  expect_refused "$copy" "$certs/root.pem" MISMATCH ;;
FlippedResourceByte)
  cp "$signed" "$copy" && flip "$copy" $(($(section_offset "$copy" .rsrc) + 16))
  expect_refused "$copy" "$certs/root.pem" MISMATCH ;;
FlippedSignatureByte)
  cp "$signed" "$copy" && flip "$copy" "$(signature_middle "$copy")"
  expect_refused "$copy" "$certs/root.pem" ;;
OnlyTheSignatureAdded)
  # Of the linked bytes only the header's checksum and its certificate table entry may
  # change; the signature is appended after them.
  cp "$unsigned" "$scratch/signed.exe"
  sign "$scratch/signed.exe" -DCERT="$certs/signer.pem" -DKEY="$certs/signer.key" ||
    { cat "$scratch/sign.txt"; fail "signing failed"; }
  expect_verified "$scratch/signed.exe" "$certs/root.pem"
  pe=$(od -An -tu4 -j 60 -N4 "$unsigned" | tr -d ' ')
  allowed=" $(seq -s ' ' $((pe + 88 + 1)) $((pe + 91 + 1))) $(seq -s ' ' $((pe + 152 + 1)) $((pe + 159 + 1))) "
  size=$(stat -c %s "$unsigned")
  changed=$(cmp -l -n "$size" "$unsigned" "$scratch/signed.exe" | awk '{ print $1 }')
  for at in $changed; do
    case $allowed in *" $at "*) ;; *) fail "signing changed byte $((at - 1)) of the linked exe" ;; esac
  done
  [ "$(stat -c %s "$scratch/signed.exe")" -gt "$size" ] || fail "nothing was appended"
  echo "changed by signing: ${changed//$'\n'/ } (1-based; the checksum and the certificate table entry)" ;;
RemovedSignatureLeavesTheUnsignedExe)
  # How anyone checks a published exe against the one they built from its commit.
  "$osslsigncode" remove-signature -in "$signed" -out "$scratch/removed.exe" >"$scratch/remove.txt" 2>&1 ||
    { cat "$scratch/remove.txt"; fail "the signature cannot be removed"; }
  cmp "$scratch/removed.exe" "$unsigned" || fail "without its signature, $signed is not $unsigned"
  echo "without its signature, $signed is $unsigned byte for byte" ;;
KeepsItsModeAndSaysWhatItSigned)
  [ -x "$signed" ] || fail "the build's signed exe lost its run bit: $(stat -c %A "$signed")"
  cp "$packer" "$scratch/updpack.exe" && chmod 751 "$scratch/updpack.exe"
  sign "$scratch/updpack.exe" -DCERT="$certs/signer.pem" -DKEY="$certs/signer.key" ||
    { cat "$scratch/sign.txt"; fail "signing failed"; }
  [ "$(stat -c %a "$scratch/updpack.exe")" = 751 ] || fail "signing changed the mode to $(stat -c %a "$scratch/updpack.exe")"
  says "Signed $scratch/updpack.exe with the certificate of /CN=Lumivane Test Publisher, issued by /CN=Lumivane Test Root ($certs/signer.pem)"
  [ "$(grep -c . "$scratch/sign.txt")" = 1 ] || { cat "$scratch/sign.txt"; fail "more than one line"; }
  cat "$scratch/sign.txt" ;;
Pkcs12WithPasswordFromEnvironment)
  password="pass $$ of the test"
  SIGN_PASSWORD=$password openssl pkcs12 -export -in "$certs/signer.pem" -inkey "$certs/signer.key" \
    -certfile "$certs/root.pem" -out "$scratch/signer.p12" -passout env:SIGN_PASSWORD || fail "no PKCS#12 file"
  cp "$packer" "$scratch/updpack.exe"
  SIGN_PASSWORD=$password sign "$scratch/updpack.exe" -DPKCS12="$scratch/signer.p12" ||
    { cat "$scratch/sign.txt"; fail "signing with the PKCS#12 file failed"; }
  ! grep -qF "$password" "$scratch/sign.txt" || fail "the password was printed"
  says "Signed $scratch/updpack.exe with the certificate of /CN=Lumivane Test Publisher, issued by /CN=Lumivane Test Root ($scratch/signer.p12)"
  expect_verified "$scratch/updpack.exe" "$certs/root.pem" ;;
WrongPasswordLeavesNoExe)
  SIGN_PASSWORD=right openssl pkcs12 -export -in "$certs/signer.pem" -inkey "$certs/signer.key" \
    -out "$scratch/signer.p12" -passout env:SIGN_PASSWORD || fail "no PKCS#12 file"
  SIGN_PASSWORD=wrong-one expect_signing_refused \
    "signing $scratch/updpack.exe failed: the password in SIGN_PASSWORD does not open $scratch/signer.p12" \
    -DPKCS12="$scratch/signer.p12"
  ! grep -qF "wrong-one" "$scratch/sign.txt" || fail "the password was printed" ;;
EncryptedKeyInATerminal)
  # A person's build: the key needs a password, given wrong, then not at all. Each fails at
  # once, saying so, where OpenSSL would ask in the terminal and wait.
  SIGN_PASSWORD=right openssl pkey -in "$certs/signer.key" -aes256 -passout env:SIGN_PASSWORD \
    -out "$scratch/encrypted.key" || fail "no encrypted key"
  SIGN_PASSWORD=wrong-one expect_signing_refused --in-a-terminal \
    "signing $scratch/updpack.exe failed: the password in SIGN_PASSWORD does not open $scratch/encrypted.key" \
    -DCERT="$certs/signer.pem" -DKEY="$scratch/encrypted.key"
  (unset SIGN_PASSWORD; expect_signing_refused --in-a-terminal \
    "signing $scratch/updpack.exe failed: $scratch/encrypted.key needs a password, and SIGN_PASSWORD is not set" \
    -DCERT="$certs/signer.pem" -DKEY="$scratch/encrypted.key") || exit 1
  cp "$packer" "$scratch/updpack.exe"
  SIGN_PASSWORD=right sign_in_a_terminal "$scratch/updpack.exe" -DCERT="$certs/signer.pem" -DKEY="$scratch/encrypted.key" ||
    { cat "$scratch/sign.txt"; fail "signing with the right password failed"; }
  expect_verified "$scratch/updpack.exe" "$certs/root.pem" ;;
KeyOfAnotherCertificateLeavesNoExe)
  expect_signing_refused "$refused" -DCERT="$certs/signer.pem" -DKEY="$certs/other-root.key" ;;
UnreachableTimestampServerLeavesNoExe)
  # Port 9 (discard) of this machine: nothing listens there.
  expect_signing_refused "signing $scratch/updpack.exe failed: no time stamp from http://127.0.0.1:9/: Connection refused" \
    -DCERT="$certs/signer.pem" -DKEY="$certs/signer.key" -DTIMESTAMP_URL=http://127.0.0.1:9/
  # Nothing of the password, which played no part, nor osslsigncode's options.
  ! grep -qF -e SIGN_PASSWORD -e '"-t" option' "$scratch/sign.txt" || fail "it says more than the time stamp's failure" ;;
*) fail "no case $case" ;;
esac
rm -rf "$scratch"
