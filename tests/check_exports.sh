#!/usr/bin/env bash
# Passes when the library's dynamic symbol table defines exactly the two
# entry points and nothing else, and fails naming anything else.
set -euo pipefail
lib=$1
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
expected=$'GetExtensionVersion\nHttpExtensionProc'
if [ "$defined" != "$expected" ]; then
  echo "exported functions of $lib:"
  echo "$defined"
  echo "expected exactly:"
  echo "$expected"
  exit 1
fi
echo "exports: $defined" | tr '\n' ' '
echo
