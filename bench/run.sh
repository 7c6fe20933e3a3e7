#!/usr/bin/env bash
# Builds and runs the apply benchmark for each copy buffer size, under the bench's Wine.
# Needs about 8 GiB free in FOLDER (default build/bench-data), which is kept for reruns.
#   bench/run.sh [FOLDER] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target benches >/dev/null
data=$(mkdir -p "${1:-build/bench-data}" && cd "${1:-build/bench-data}" && pwd)
root=build/win32/wine
for exe in build/win32/bench/apply_bench_*k.exe; do
  tests/wine-env.sh "$root" "$exe" "Z:${data//\//\\}" "${2:-3}"
done
