#!/usr/bin/env bash
# Makes the tests' own code-signing certificates in DIR: a root (root.pem), a publisher's
# certificate it issued for code signing (signer.pem, key signer.key), and a second root
# that issued nothing (other-root.pem), for a chain that must not verify.
#   make-test-certificates.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
root() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=$1" -keyout "$2.key" -out "$2.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
}
root "Lumivane Test Root" root
root "Lumivane Other Root" other-root
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Lumivane Test Publisher" \
  -CA root.pem -CAkey root.key -keyout signer.key -out signer.pem \
  -addext basicConstraints=CA:FALSE -addext keyUsage=critical,digitalSignature \
  -addext extendedKeyUsage=codeSigning 2>/dev/null
