#!/usr/bin/env bash
# Fetches the real release pairs (bench/real-pairs.sh, from Debian's archive and the npm
# registry), builds and runs the packer's delta benchmark natively, then under the bench's
# Wine the delta update's, the apply benchmark (with an exe pinned to its files,
# bench/pinned-exe.sh) and the dialog's. Needs about 17 GiB free in FOLDER (default
# build/bench-data), whose data is kept for reruns.
# As root the delta and apply benchmarks also run a series with the page cache dropped
# before each run, and a virtual machine's free page reporting is off while they run.
#   bench/run.sh [FOLDER] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target apply_bench dialog_bench stop_bench delta_bench shipped_exes >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native --target pack_bench >/dev/null
data=$(mkdir -p "${1:-build/bench-data}" && cd "${1:-build/bench-data}" && pwd)

# On a virtual machine whose balloon hands free pages back to its host (Linux's free page
# reporting), a page that a run writes into may first have to be faulted back in by the
# host: single runs of every variant came out 2 to 5 times slower, at random. As root the
# reporting stops for the bench (an order above the largest the kernel keeps: no free block
# qualifies) and comes back after it; memory is touched once first, so that what was
# handed back is the machine's own again.
order=/sys/module/page_reporting/parameters/page_reporting_order
if [ -w "$order" ]; then
  saved=$(cat "$order")
  if echo 11 2>/dev/null >"$order"; then
    trap 'echo "$saved" >"$order"' EXIT
    free_kib=$(awk '/^MemFree:/ {print $2}' /proc/meminfo)
    touch_mib=$(( free_kib / 1024 - 2048 < 16384 ? free_kib / 1024 - 2048 : 16384 ))
    [ "$touch_mib" -gt 0 ] && dd if=/dev/zero of=/dev/null bs=${touch_mib}M count=1 iflag=fullblock status=none
    echo "free page reporting to the host: off for the bench (order $saved before)"
  else
    echo "free page reporting to the host: on (this kernel refused to stop it); runs may vary"
  fi
fi
bench/real-pairs.sh "$data"
build/native/pack_bench "$data"
exe=$(pwd)/build/win32/LumivaneUpdate.exe
# Fifteen rounds by default: within a run the delta update's per-round ratios spread by 0.3
# on the bench machine, and five did not settle their median to 0.05.
tests/wine-env.sh build/win32/wine build/win32/bench/delta_bench.exe \
  "Z:${data//\//\\}" "Z:${exe//\//\\}" "${2:-15}"
# The whole files' bench times the exe a publisher ships beside the unpinned one: pinned to
# the bench's own files, made first.
tests/wine-env.sh build/win32/wine build/win32/bench/apply_bench.exe "Z:${data//\//\\}"
pinned=$(bench/pinned-exe.sh "$data/loose")
tests/wine-env.sh build/win32/wine build/win32/bench/apply_bench.exe \
  "Z:${data//\//\\}" "Z:${exe//\//\\}" "${2:-7}" "Z:${pinned//\//\\}"
tests/wine-env.sh build/win32/wine build/win32/bench/dialog_bench.exe \
  "Z:${data//\//\\}" "Z:${exe//\//\\}" "${2:-3}"
