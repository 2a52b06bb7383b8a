#!/usr/bin/env bash
# Postfix asks how to configure the system's mail service; the tests run
# their own instance, so the system's stays unconfigured.
set -euo pipefail
if ! dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q 'install ok installed'; then
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
fi
