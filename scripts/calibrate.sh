#!/usr/bin/env bash
# Regenerates the calibrated gain tables data/gainLarge.csv and data/gainSmall.csv with
# dunmorel-calibrate (method in calibration/main.cpp and the README). The result is the same bit
# for bit on every run; `git diff data` shows whether anything changed. Extra arguments go to
# the program (e.g. --threads 4).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DUNMOREL_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target dunmorel-calibrate
start=$(date +%s)
"$build/bin/dunmorel-calibrate" "$@" data
echo "calibrate.sh: tables written in $(( $(date +%s) - start )) s"
git --no-pager diff --stat -- data/gainLarge.csv data/gainSmall.csv || true
