#!/usr/bin/env bash
# wine32 is an i386 package: the architecture must be known to dpkg and its
# package lists fetched before apt-get can install it. Does nothing when
# both are there already.
set -euo pipefail
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
lists=(/var/lib/apt/lists/*_binary-i386_Packages*)
if [ ! -e "${lists[0]}" ]; then
  apt-get update -q -o DPkg::Lock::Timeout=900
fi
