#!/usr/bin/env bash
# Installs the Debian packages that the build, the demo and the tests need:
# every name listed in scripts/packages/*.txt that is not installed yet.
# Quick when everything is there. As root it installs them itself; otherwise
# it prints the one apt-get line to run and fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

wanted=$(sed 's/#.*//' "$here"/packages/*.txt | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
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
for pre in "$here"/packages/*.pre.sh; do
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
