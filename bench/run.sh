#!/usr/bin/env bash
# Builds and runs the packer's delta benchmark (natively: xdelta3 runs on Linux), then
# under the bench's Wine the delta update's, the apply benchmark and the dialog's. Needs
# about 13 GiB free in FOLDER (default build/bench-data), whose data is kept for reruns.
# As root the delta and apply benchmarks also run a series with the page cache dropped
# before each run.
#   bench/run.sh [FOLDER] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target apply_bench dialog_bench stop_bench delta_bench >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native --target pack_bench >/dev/null
data=$(mkdir -p "${1:-build/bench-data}" && cd "${1:-build/bench-data}" && pwd)
build/native/pack_bench "$data"
exe=$(pwd)/build/win32/LumivaneUpdate.exe
tests/wine-env.sh build/win32/wine build/win32/bench/delta_bench.exe \
  "Z:${data//\//\\}" "Z:${exe//\//\\}" "${2:-5}"
tests/wine-env.sh build/win32/wine build/win32/bench/apply_bench.exe \
  "Z:${data//\//\\}" "Z:${exe//\//\\}" "${2:-7}"
tests/wine-env.sh build/win32/wine build/win32/bench/dialog_bench.exe \
  "Z:${data//\//\\}" "Z:${exe//\//\\}" "${2:-3}"
