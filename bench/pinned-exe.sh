#!/usr/bin/env bash
# Builds the updater as a publisher ships it, pinned to the release's files in RELEASE_DIR
# (the pinned preset, in BUILD_DIR, default build/bench-pinned), for the benches that time
# the pinned exe beside the unpinned one; prints the exe's path.
#   bench/pinned-exe.sh RELEASE_DIR [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
release=$(cd "$1" && pwd)
build=${2:-build/bench-pinned}
cmake --preset pinned -B "$build" -DUPDATE_RELEASE_DIR="$release" >/dev/null
cmake --build "$build" --target LumivaneUpdate >/dev/null
# The exe as linked: only a build of all the shipped exes copies it up into BUILD_DIR.
echo "$(cd "$build" && pwd)/staged/LumivaneUpdate.exe"
