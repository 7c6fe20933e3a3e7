#!/usr/bin/env bash
# Fails unless EXE imports only from the DLLs named (without ".dll", any case), and says
# which it imports. Fails as well when OBJDUMP cannot read the exe or finds no import.
#   exe-imports.sh OBJDUMP EXE DLL...
set -uo pipefail
objdump=$1 exe=$2; shift 2
if ! headers=$("$objdump" -p "$exe"); then
  echo "cannot read the imports of $exe with '$objdump'"; exit 1
fi
imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports: ${imports//$'\n'/ }"
[ -n "$imports" ] || { echo "no import found"; exit 1; }
allowed=$(printf '%s\\.dll|' "$@")
others=$(printf '%s\n' "$imports" | grep -viE "^(${allowed%|})\$")
[ -z "$others" ] || { echo "not Windows' own: $others"; exit 1; }
