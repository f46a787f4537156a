#!/usr/bin/env bash
# Builds everything and runs every test (unit, golden-file, real-audio). Needs the packages of
# scripts/deps.sh. Extra arguments go to ctest, e.g. ./scripts/test.sh -R Driver.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DUNMOREL_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DDUNMOREL_BENCHMARKS=ON \
  -DDUNMOREL_SANITIZE=OFF -DDUNMOREL_FUZZ=OFF -DDUNMOREL_WERROR=ON
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 "$@"
