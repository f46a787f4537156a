#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on)
# and runs each for a bounded time, seeded from the repository's own files. A crash leaves its
# input in the working directory and fails the script.
#   ./scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${DUNMOREL_FUZZ_BUILD_DIR:-build-fuzz}
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUNMOREL_FUZZ=ON \
  -DBUILD_TESTING=OFF -DDUNMOREL_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_control_file fuzz_gain_file fuzz_sound_file

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
mkdir -p "$corpus/control" "$corpus/gain" "$corpus/sound"
cp presets/*.control.csv tests/golden/*.control.csv "$corpus/control/"
head -c 3000 data/gainLarge.csv > "$corpus/gain/unit.csv"
printf '1.5,2,,3\n ,, 4e-1 ,x,\n\n7' > "$corpus/gain/mixed.csv"
head -c 6000 samples/speech.wav > "$corpus/sound/speech-head.wav"

export ASAN_OPTIONS=detect_leaks=0  # the audio library keeps caches for the whole process
run() {
  local target=$1 dir=$2 maxlen=$3
  echo "fuzzing $target for ${seconds}s"
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
    -print_final_stats=1 "$dir" 2>&1 | grep -E '^(stat::number_of_executed_units|==.*ERROR|SUMMARY)' || true
  # libFuzzer's exit status is lost in the pipe above; a crash leaves crash-* behind.
  if ls crash-* leak-* timeout-* >/dev/null 2>&1; then
    echo "fuzzing $target found a failing input: $(ls crash-* leak-* timeout-* 2>/dev/null | head -1)"
    exit 1
  fi
}
run fuzz_control_file "$corpus/control" 4096
run fuzz_gain_file "$corpus/gain" 65536
run fuzz_sound_file "$corpus/sound" 8192
echo "fuzzing: no failure"
