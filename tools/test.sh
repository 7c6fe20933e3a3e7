#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the 32-bit Windows updater and its
# tests, runs them under Wine with one persistent wineserver, then builds and runs the
# native tests of the portable code (packer, fuzzer). A failing build or suite does not
# stop the others; at the end one line per suite (a ctest label) says passed, failed or
# not run, each failed test is named below its suite's line, one line totals them all, and
# the exit status is non-zero if anything failed.
# With CI set: the ci and ci-native presets (warnings are errors, build folders of their
# own). A skipped test (no small disk where mounting is not allowed, no room for the big
# files) is counted and shown on its suite's line. SKIP_FUZZ=1 leaves out the minute-long
# fuzz run, for a quick local run; CI runs it.
set -uo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh || exit 1

win32=win32 native=native left_out=
if [ -n "${CI:-}" ]; then win32=ci native=ci-native; fi
if [ -n "${SKIP_FUZZ:-}" ]; then left_out=fuzz; fi

summary=() failed=0
passed_total=0 failed_total=0 skipped_total=0 not_run_total=0
say() { summary+=("$(printf '%-10s %-30s %s' "$1" "$2" "$3")"); }

# build PRESET: configures and builds; 1 if either fails.
build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" && return 0
  say "$1" "(build)" "FAILED"; failed=1; return 1
}

# suite_line LABEL LOG NUMBERS...: "suite|LABEL|what happened|failed|passed|skipped|not
# run" (counts) for the tests of those numbers, from ctest's output in LOG, then
# "failed|NAME (HOW)" for each that failed: ctest's closing lists name each failed
# ("(Failed)", "(Timeout)", "(Not Run)"...) and each skipped test by number.
suite_line() {
  local label=$1 log=$2; shift 2
  local total=$# bad=0 skipped=0 n how name line names=()
  if [ "$label" = "$left_out" ]; then echo "suite|$label|not run: $total, left out by SKIP_FUZZ|0|0|0|$total"; return; fi
  for n in "$@"; do
    IFS='|' read -r how name < <(sed -n "s/^[[:space:]]*$n - \(.*\) (\(.*\))\$/\2|\1/p" "$log" | head -1)
    case $how in
      '') ;;
      Skipped|Disabled) skipped=$((skipped + 1)) ;;
      *) bad=$((bad + 1)); names+=("failed|$name ($how)") ;;
    esac
  done
  line="passed $((total - bad - skipped)) of $total"
  [ $bad -gt 0 ] && line="FAILED $bad of $total"
  [ $skipped -gt 0 ] && line+=", skipped $skipped"
  echo "suite|$label|$line|$bad|$((total - bad - skipped))|$skipped|0"
  [ $bad -eq 0 ] || printf '%s\n' "${names[@]}"
}

# test_numbers PRESET CTEST-SELECTION...: the numbers of the tests selected, without the
# fixtures (the small disk) that ctest would add to run them.
test_numbers() {
  local preset=$1; shift
  ctest --preset "$preset" -N -FA ".*" "$@" | sed -n 's/^ *Test *#\([0-9]*\):.*/\1/p'
}

# report PRESET LOG: a line per label of the preset's tests, and one for tests with none.
report() {
  local preset=$1 log=$2 label unlabelled
  ctest --preset "$preset" -N --print-labels | sed -n 's/^  \(.*\)$/\1/p' | while read -r label; do
    # shellcheck disable=SC2046
    suite_line "$label" "$log" $(test_numbers "$preset" -L "^$label\$")
  done
  unlabelled=$(test_numbers "$preset" -LE .)
  # shellcheck disable=SC2086
  [ -z "$unlabelled" ] || suite_line "(no label)" "$log" $unlabelled
}

# run_tests PRESET: runs the preset's tests and adds their lines.
run_tests() {
  local preset=$1 log
  log=$(mktemp)
  ctest --preset "$preset" ${left_out:+-LE "^$left_out\$"} | tee "$log"
  local kind label line bad passed skipped not_run
  while IFS='|' read -r kind label line bad passed skipped not_run; do
    case $kind in
      suite)
        say "$preset" "$label" "$line"; [ "$bad" -gt 0 ] && failed=1
        passed_total=$((passed_total + passed)) failed_total=$((failed_total + bad))
        skipped_total=$((skipped_total + skipped)) not_run_total=$((not_run_total + not_run)) ;;
      failed) say "" "" "  $label" ;;
    esac
  done < <(report "$preset" "$log")
  rm -f "$log"
}

if build "$win32"; then
  # One wineserver for the whole run, kept alive between test processes, stopped by its
  # own prefix at the end. The first program also starts Wine's background services,
  # which keep its output open: start them here, away from the tests' pipes. Among them
  # is the desktop process, which leaves once no window has been open for some seconds,
  # and the next test to open one would start it again on its own pipe: a window (Wine's
  # notepad, unseen with the null driver) stays open for the whole run. The packer's
  # 64-bit prefix gets its server too.
  wine_root=build/$win32/wine
  tests/wine-env.sh "$wine_root" -- sh -c 'wineserver -p; wine cmd /c exit; wine notepad &' </dev/null >/dev/null 2>&1
  tests/wine-env.sh --win64 "$wine_root"64 -- sh -c 'wineserver -p; wine cmd /c exit' </dev/null >/dev/null 2>&1
  trap 'tests/wine-env.sh "$wine_root" -- wineserver -k || true
        tests/wine-env.sh --win64 "$wine_root"64 -- wineserver -k || true' EXIT
  run_tests "$win32"
else
  say "$win32" "(tests)" "not run: the build failed"
fi

if build "$native"; then
  run_tests "$native"
else
  say "$native" "(tests)" "not run: the build failed"
fi

echo
printf '%s\n' "${summary[@]}"
total="$passed_total passed, $failed_total failed"
[ $skipped_total -eq 0 ] || total+=", $skipped_total skipped"
[ $not_run_total -eq 0 ] || total+=", $not_run_total not run"
[ $failed -eq 0 ] || [ $failed_total -gt 0 ] || total+="; a build failed"
echo "$total"
exit $failed
