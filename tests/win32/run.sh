#!/usr/bin/env bash
# Cross-builds the extension and its tests as 32-bit Windows programs
# (build/win32) and runs the tests under Wine in a Wine prefix inside that
# build directory. Needs the packages of scripts/packages/win32.txt.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/win32
prefix=$PWD/$build/wineprefix

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMLY_WERROR=ON >/dev/null
cmake --build "$build"

# One Wine server for the whole run, ended when the run ends; a test
# program still running after 15 minutes counts as failed.
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 900 || status=$?
WINEPREFIX=$prefix timeout 60 wineserver -k 2>/dev/null || true
exit $status
