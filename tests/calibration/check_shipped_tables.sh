#!/usr/bin/env bash
# Runs the calibration program into a fresh folder and compares its tables with the shipped
# ones. Usage: check_shipped_tables.sh PROGRAM DATA_DIR
set -euo pipefail
program=$1
data=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$program" "$out/" >/dev/null 2>"$out/log" || { cat "$out/log" >&2; exit 1; }
status=0
for t in gainLarge.csv gainSmall.csv; do
  if ! cmp -s "$out/$t" "$data/$t"; then
    echo "data/$t differs from the calibration program's output: run scripts/calibrate.sh" >&2
    status=1
  fi
done
exit $status
