#!/usr/bin/env bash
# Rewrites the golden files in tests/golden/ from the current build. Only for a change of the
# output that was reviewed and is meant: `git diff tests/golden` shows which blocks moved.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DUNMOREL_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target test_render
DUNMOREL_REGENERATE_GOLDEN=1 "$build/bin/test_render" --gtest_filter='Settings/GoldenOutput.*'
git --no-pager diff --stat -- tests/golden || true
