#!/usr/bin/env bash
# Runs a Win32 test program under Wine: wine-run.sh WINEPREFIX PROGRAM [ARGS...]
# The Wine prefix is made on first use (under a lock, as ctest runs several
# programs at once). No display is needed: nothing here opens a window.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEARCH=win32
# No Mono or Gecko installer: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    timeout 300 wineboot -i </dev/null >/dev/null 2>&1
    timeout 60 wineserver -w || true
  fi
) 9>"$prefix.lock"

exec timeout -k 10 900 wine "$@" </dev/null
