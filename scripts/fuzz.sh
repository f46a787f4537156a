#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on)
# and runs them side by side for a fixed time, over the control file, the gain tables and
# sound files.
#
#   ./scripts/fuzz.sh [-t TARGET]... [-j [TARGET=]WORKERS]... [SECONDS]
#
#   SECONDS   how long each target runs (default 30, the bounded run of CI)
#   -t NAME   run only this target (repeatable; default all): control, gain, sound
#   -j N      worker processes per target (default 1); -j sound=6 for one target only
#
# The corpus of each target is kept in <build>/corpus/TARGET (seeded from the repository's own
# files), so a run continues where the last one stopped. An input that crashes, leaks, runs out
# of memory or time is kept in <build>/findings/TARGET and fails the script at the end; the run
# itself goes on, so a long run reports every finding, not only the first. At the end one line
# per target: executions, executions per second, coverage (edges, features), corpus size and
# findings.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(control gain sound)
declare -A workers=([control]=1 [gain]=1 [sound]=1)
declare -A maxlen=([control]=4096 [gain]=65536 [sound]=8192)
usage() { echo "usage: scripts/fuzz.sh [-t TARGET]... [-j [TARGET=]WORKERS]... [SECONDS]" >&2; exit 2; }
is_count() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }
seconds=30
chosen=()
while [ $# -gt 0 ]; do
  case $1 in
    -t) [ $# -ge 2 ] && [[ -v "workers[$2]" ]] || usage
        chosen+=("$2")
        shift 2 ;;
    -j) [ $# -ge 2 ] || usage
        if [[ $2 == *=* ]]; then
          t=${2%%=*} n=${2#*=}
          [[ -v "workers[$t]" ]] && is_count "$n" || usage
          workers[$t]=$n
        else
          is_count "$2" || usage
          for t in "${targets[@]}"; do workers[$t]=$2; done
        fi
        shift 2 ;;
    -h|--help) sed -n '2,19s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) is_count "$1" || usage; seconds=$1; shift ;;
  esac
done
[ ${#chosen[@]} -eq 0 ] || targets=("${chosen[@]}")

build=${DUNMOREL_FUZZ_BUILD_DIR:-build-fuzz}
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUNMOREL_FUZZ=ON \
  -DBUILD_TESTING=OFF -DDUNMOREL_BENCHMARKS=OFF -DDUNMOREL_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_control_file fuzz_gain_file fuzz_sound_file
build=$(cd "$build" && pwd)

for t in control gain sound; do mkdir -p "$build/corpus/$t" "$build/findings/$t" "$build/fuzz-log"; done
cp -n presets/*.control.csv tests/golden/*.control.csv "$build/corpus/control/"
[ -e "$build/corpus/gain/unit.csv" ] || head -c 3000 data/gainLarge.csv > "$build/corpus/gain/unit.csv"
# A whole valid table, so that the fuzzer starts from inputs that pass every check.
[ -e "$build/corpus/gain/whole.csv" ] || cp data/gainLarge.csv "$build/corpus/gain/whole.csv"
[ -e "$build/corpus/gain/mixed.csv" ] || printf '1.5,2,,3\n ,, 4e-1 ,x,\n\n7' > "$build/corpus/gain/mixed.csv"
[ -e "$build/corpus/sound/speech-head.wav" ] || head -c 6000 samples/speech.wav > "$build/corpus/sound/speech-head.wav"

export ASAN_OPTIONS=detect_leaks=0  # the audio library keeps caches for the whole process
pids=()
# Each fuzzer leads a process group of its own with its workers: an interrupt ends them all
# (the fork-mode parent itself ignores SIGINT and would leave its workers running).
stop() { for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done; }
trap 'stop; wait; exit 130' INT TERM
for t in "${targets[@]}"; do
  # Fork mode: the workers are restarted after a crash, and the findings are collected.
  (cd "$build/fuzz-log" &&
   exec setsid "$build/fuzz/fuzz_${t}_file" -fork="${workers[$t]}" -ignore_crashes=1 -ignore_timeouts=1 \
     -ignore_ooms=1 -max_total_time="$seconds" -max_len="${maxlen[$t]}" -timeout=10 \
     -artifact_prefix="$build/findings/$t/" "$build/corpus/$t") >"$build/fuzz-log/$t.log" 2>&1 &
  pids+=($!)
  echo "fuzzing $t for ${seconds}s with ${workers[$t]} worker(s); log in $build/fuzz-log/$t.log"
done

# The newest status line of a target's log: "#EXECS: cov: C ft: F corp: N exec/s E ...".
status() { grep -a -E '^#[0-9]+: cov:' "$build/fuzz-log/$1.log" | tail -1 || true; }
field() { sed -n -E "s|.*[ #]$2:? ([0-9]+).*|\\1|p" <<<"$1"; }
report() {
  local t s execs time
  for t in "${targets[@]}"; do
    s=$(status "$t")
    execs=$(sed -n -E 's|^#([0-9]+):.*|\1|p' <<<"$s")
    time=$(field "$s" time)
    printf '%-8s executions %12s  exec/s %7s  cov %5s  ft %6s  corpus %6s  findings %s\n' "$t" \
      "${execs:-0}" "$(( ${time:-0} > 0 ? ${execs:-0} / time : 0 ))" "$(field "$s" cov)" \
      "$(field "$s" ft)" "$(field "$s" corp)" "$(find "$build/findings/$t" -type f | wc -l)"
  done
}
started=$SECONDS
while sleep 5; do
  running=0
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && running=1; done
  [ $running -eq 1 ] || break
  if [ -t 1 ] && [ $(((SECONDS - started) % 60)) -lt 5 ] && [ $((SECONDS - started)) -ge 60 ]; then
    echo "after $((SECONDS - started))s:"; report
  fi
done
status_all=0
for p in "${pids[@]}"; do wait "$p" || status_all=1; done
echo "fuzzing done after $((SECONDS - started))s:"
report
found=$(find "$build/findings" -type f | sort)
if [ -n "$found" ]; then
  echo "fuzzing found failing inputs:"; echo "$found"
  exit 1
fi
if [ $status_all -ne 0 ]; then echo "fuzzing: a fuzzer failed; see $build/fuzz-log/"; exit 1; fi
echo "fuzzing: no failure"
