#!/usr/bin/env bash
# Writes the unit gain tables: 58 rows (hearing loss 0..57 dB) of 121 gains (level 0..120 dB),
# all 1, so that the gain matrices have no effect at any level: the filterbank as it is,
# without calibration.
set -euo pipefail
cd "$(dirname "$0")"
for name in gainLarge.csv gainSmall.csv; do
  for _ in $(seq 58); do
    printf '1'; for _ in $(seq 120); do printf ',1'; done; printf '\n'
  done > "$name"
done
