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

wanted=$(sed 's/#.*//' "${lists[@]}" | tr -s ' \t' '\n' | grep -v '^$' | LC_ALL=C sort -u)
# What is there: every installed package, and every name one of them
# provides (a Node.js from outside Debian that brings its own npm provides
# npm, and Debian's npm would conflict with it).
present=$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' 2>/dev/null |
  awk -F'|' '$1 ~ /^.i/ { print $2; n = split($3, p, ","); for (i = 1; i <= n; i++) { sub(/^ +/, "", p[i]); sub(/ .*/, "", p[i]); if (p[i] != "") print p[i] } }' |
  LC_ALL=C sort -u)
missing=()
for p in $(LC_ALL=C comm -23 <(printf '%s\n' $wanted) <(printf '%s\n' "$present")); do
  missing+=("$p")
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
