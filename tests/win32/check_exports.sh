#!/usr/bin/env bash
# Passes when the DLL is a 32-bit Windows DLL whose export table holds
# exactly the two entry points under their plain names, and fails naming
# anything else.
set -euo pipefail
dll=$1
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
headers=$("$objdump" -p "$dll")
if ! grep -q '^Magic[[:space:]]*010b[[:space:]]*(PE32)' <<<"$headers"; then
  echo "$dll is not a 32-bit PE image:"
  grep -E '^(Magic|architecture)' <<<"$headers" || true
  exit 1
fi
# The lines of the export name table: "[ordinal] name".
exported=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
expected=$'GetExtensionVersion\nHttpExtensionProc'
if [ "$exported" != "$expected" ]; then
  echo "exported names of $dll:"
  echo "$exported"
  echo "expected exactly:"
  echo "$expected"
  exit 1
fi
echo "exports: $exported" | tr '\n' ' '
echo
