#!/usr/bin/env bash
# Installs the Debian packages of the named purposes (scripts/deps.sh build
# for scripts/run-demo), or of every purpose without a name: each names
# scripts/packages/PURPOSE.txt (build, test, win32, bench), whose every name
# that is not installed yet is installed. Quick when everything is there.
# As root it installs them itself; otherwise it prints the one apt-get line
# to run and fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=()
if [ $# -eq 0 ]; then
  lists=("$here"/packages/*.txt)
fi
for purpose in "$@"; do
  if [ ! -f "$here/packages/$purpose.txt" ]; then
    echo "brimly: no package list for '$purpose' in scripts/packages" >&2
    exit 2
  fi
  lists+=("$here/packages/$purpose.txt")
done

wanted=$(sed 's/#.*//' "${lists[@]}" | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for p in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "brimly: missing Debian packages; install them with:" >&2
  echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

# Steps some packages need first (an extra architecture, a debconf answer).
for list in "${lists[@]}"; do
  pre="${list%.txt}.pre.sh"
  [ -e "$pre" ] && bash "$pre"
done

export DEBIAN_FRONTEND=noninteractive
# Services that a package would start at install time stay stopped: the tests
# start their own instances on free loopback ports.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && made_policy=1
fi
trap '[ $made_policy -eq 1 ] && rm -f "$policy"' EXIT

apt_opts=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=900)
if ! apt-get install "${apt_opts[@]}" "${missing[@]}"; then
  apt-get update -q -o DPkg::Lock::Timeout=900
  apt-get install "${apt_opts[@]}" "${missing[@]}"
fi
