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
# The browser test's npm packages (puppeteer-core drives Debian's chromium; no browser is
# downloaded), installed from the lock file when missing or older than it. Without them that
# test skips and says why.
if command -v npm >/dev/null &&
   [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "npm ci failed in tests/browser: the browser test will skip" >&2
fi
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 "$@"
