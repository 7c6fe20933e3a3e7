#!/usr/bin/env bash
# Builds the updater and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32
echo "Built: $(pwd)/build/win32/updpack.exe (the updater itself comes with the dialog)"
