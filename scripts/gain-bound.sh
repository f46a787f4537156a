#!/usr/bin/env bash
# Measures the best any row 0 of the gain tables (RFS off) can do on the very signals
# tests/calibration/test_targets.cpp checks with neutral settings: a bound on what the
# calibration can reach, not a calibration (the tables it fits are a fit to the test and are
# never shipped). Writes the fitted tables and the deviations to OUTDIR (default
# build/gain-bound) and prints the largest deviations, of the model and of the real output path
# (the renderer's, the 16-bit output stage included). Deterministic; 2 to 2.5 minutes on 6 threads.
#   ./scripts/gain-bound.sh [OUTDIR] [--threads N]
# Method: scripts/gain-bound.py. Four rounds, each fitted to the model with the targets corrected
# by what the real path showed for the tables of the rounds before (the shipped ones first); the
# round best on the real path counts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DUNMOREL_BUILD_DIR:-build}
out=$build/gain-bound
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then out=$1; shift; fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j6 --target dunmorel-calibrate >/dev/null
start=$(date +%s)
calibrate=("$build/bin/dunmorel-calibrate" "$@" --bound-speech samples/speech.wav)
mkdir -p "$out/round0"
cp data/gainLarge.csv data/gainSmall.csv "$out/round0/"
"${calibrate[@]}" --bound-models "$out/models.bin"
echo "shipped tables, real output path:"
"${calibrate[@]}" --bound-check "$out/round0" >"$out/round0/check.txt"
checks=()
best=0
bestWorst=
for round in 1 2 3 4; do
  checks+=("$out/round$((round - 1))/check.txt")
  mkdir -p "$out/round$round"
  echo "round $round:"
  /usr/bin/python3 scripts/gain-bound.py "$out/models.bin" "$out/round$((round - 1))" \
    "$out/round$round" "${checks[@]}" 2>"$out/round$round/fit.log"
  echo "real output path:"
  "${calibrate[@]}" --bound-check "$out/round$round" >"$out/round$round/check.txt"
  # Largest deviation in units of each signal's bound.
  worst=$(awk '{d = $5 < 0 ? -$5 : $5; if (d / $4 > w) w = d / $4} END {printf "%.4f", w}' \
    "$out/round$round/check.txt")
  echo "real output path: largest deviation $worst of the bound"
  if [ -z "$bestWorst" ] || awk "BEGIN {exit !($worst < $bestWorst)}"; then
    best=$round
    bestWorst=$worst
  fi
done
echo "best on the real output path: round $best, $bestWorst of the bound"
echo "gain-bound.sh: $(( $(date +%s) - start )) s; tables in $out/round$best (per signal: check.txt)"
