#!/usr/bin/env bash
# The signal-processing core built for 64-bit ARM with Debian's cross compiler and its tests run
# in the user-mode emulator: the portable vector path against the scalar chain, bit for bit, on a
# CPU that is not x86-64, and every other test of the core there too.
# Needs g++-aarch64-linux-gnu, qemu-user and googletest's sources (scripts/deps.sh installs them).
# Exit status 0 passed, 1 failed, 77 skipped because a tool is missing (a failure when CI=true).
# usage: scripts/cross-check.sh [BUILD_DIR [ctest arguments...]]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build-arm64}
shift || true
jobs=${DUNMOREL_CROSS_JOBS:-4}
gtest_source=/usr/src/googletest

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || missing+=(qemu-user)
[ -f "$gtest_source/CMakeLists.txt" ] || missing+=(googletest)
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross-check: missing ${missing[*]} (Debian packages; scripts/deps.sh installs them)" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
fi

cmake -S "$source_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake" \
  -DDUNMOREL_CORE_ONLY=ON -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUNMOREL_WERROR=ON \
  -DDUNMOREL_GTEST_SOURCE="$gtest_source" >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 "$@" >"$build/ctest.log" 2>&1 ||
  status=$?
if [ "$status" -ne 0 ]; then cat "$build/ctest.log"; fi
grep -E "tests passed|tests failed" "$build/ctest.log" | sed 's/^/arm64 (emulated): /'
exit "$status"
