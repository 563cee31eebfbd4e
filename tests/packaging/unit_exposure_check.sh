#!/usr/bin/env bash
# systemd's rating of marovel.service as installed (the template with the
# binary's path filled in): prints it, and fails above the given exposure.
#   unit_exposure_check.sh UNIT-TEMPLATE WORK-FOLDER MAX-EXPOSURE
set -euo pipefail
template=$1
work=$2
max=$3
command -v systemd-analyze >/dev/null || { echo "SKIPPED: needs systemd-analyze"; exit 77; }
mkdir -p "$work"
sed 's|@MAROVEL_BINARY@|/usr/local/bin/marovel|' "$template" > "$work/marovel.service"
# --threshold counts in tenths: exposure 2.0 is 20.
threshold=$(awk -v m="$max" 'BEGIN { printf "%d", m * 10 }')
report=$(systemd-analyze security --offline=yes --threshold="$threshold" "$work/marovel.service" 2>&1) || {
  echo "$report"
  echo "FAIL: marovel.service is rated above $max"
  exit 1
}
echo "$report" | tail -n 1
