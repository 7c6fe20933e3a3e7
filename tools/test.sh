#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the 32-bit Windows updater and its
# tests, runs them under Wine with one persistent wineserver, then builds and runs the
# native tests of the portable code (packer, fuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

preset=win32
[ -n "${CI:-}" ] && preset=ci
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

# One wineserver for the whole run, kept alive between test processes, stopped by its
# own prefix at the end. The first program also starts Wine's background services, which
# keep its output open: start them here, away from the tests' pipes.
wine_root=build/win32/wine
tests/wine-env.sh "$wine_root" -- sh -c 'wineserver -p; wine cmd /c exit' </dev/null >/dev/null 2>&1
trap 'tests/wine-env.sh "$wine_root" -- wineserver -k || true' EXIT
ctest --preset "$preset"

cmake --preset native ${CI:+-DUPDATER_WERROR=ON} >/dev/null
cmake --build --preset native
ctest --preset native
