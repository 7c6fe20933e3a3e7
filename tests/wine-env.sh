#!/usr/bin/env bash
# Runs a Windows program, or with "--" any command, in the test bench's own Wine
# environment: a 32-bit prefix under ROOT (never ~/.wine), or with --win64 a 64-bit one
# (which runs 32-bit programs too; for the packer), code page 932, one fixed
# TMPDIR so that every call reaches the same wineserver, and the null graphics driver so
# that dialogs and message boxes run without a display (unless WINE_ENV_DISPLAY names an X
# display to show them on: then a prefix made by this call uses Wine's X11 driver).
#   wine-env.sh [--win64] ROOT PROGRAM.exe ARGS...
#   wine-env.sh [--win64] ROOT -- COMMAND ARGS...
set -euo pipefail
arch=win32
if [ "$1" = --win64 ]; then arch=win64; shift; fi
root=$(mkdir -p "$1" && cd "$1" && pwd); shift

export WINEPREFIX="$root/prefix" WINEARCH=$arch WINEDEBUG=-all LC_ALL=ja_JP.UTF-8
export TMPDIR="$root/tmp" WINEDLLOVERRIDES="mscoree,mshtml=" 
unset DISPLAY WAYLAND_DISPLAY
graphics=null
if [ -n "${WINE_ENV_DISPLAY:-}" ]; then export DISPLAY=$WINE_ENV_DISPLAY; graphics=x11; fi
mkdir -p "$TMPDIR"

# The prefix is made once; parallel tests wait for whoever makes it.
if [ ! -f "$WINEPREFIX/.bench-ready" ]; then
  exec 9>"$root/init.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.bench-ready" ]; then
    wineboot --init >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d $graphics /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.bench-ready"
  fi
  flock -u 9
  exec 9>&-
fi

if [ "${1:-}" = "--" ]; then shift; exec "$@"; fi
exec wine "$@"
