#!/usr/bin/env bash
# A long live run, as a benchmark (not a test): dunmorel-live hears a private PulseAudio pipe
# source fed in real time with the bundled speech, looped, and plays into a null sink, for
# SECONDS (600 by default), with the moderate-presbycusis preset. Prints progress, then the overruns and underruns the program
# counted, its CPU load (CPU time over wall time, both from the kernel) and the CPU model.
#
# usage: bench/live_soak.sh [BUILD_DIR] [SECONDS]
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-600}
label="live soak"
. "$(dirname "$0")/../tests/e2e/e2e_lib.sh"
e2e_init
program=$build/bin/dunmorel-live
[ -x "$program" ] || fail "no program at $program"
speech=$(dirname "$0")/../samples/speech.wav
mkdir -p "$tmp/work"
# A loss with recruitment and wider filters, so every stage of the chain works.
cp "$(dirname "$0")/../presets/moderate-presbycusis.control.csv" "$tmp/work/control.csv" ||
  fail "cannot copy the preset"
pulse_start_live "$tmp/asound-pulse.conf" "$tmp/mic.fifo"

# The feeder: the speech, looped, written on a fixed 32000 Hz schedule, 10 ms at a time.
"$py" - "$speech" "$tmp/mic.fifo" "$((seconds + 30))" <<'PY' &
import os, sys, time, wave
import numpy as np
with wave.open(sys.argv[1], "rb") as w:
    x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
fd = os.open(sys.argv[2], os.O_WRONLY)
chunk, rate, end = 320, 32000, float(sys.argv[3])
t0, n = time.monotonic(), 0
while n < end * rate:
    wait = t0 + n / rate - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    i = n % (len(x) - chunk)
    os.write(fd, x[i:i + chunk].tobytes())
    n += chunk
PY
pids+=($!)

(cd "$tmp/work" && ALSA_CONFIG_PATH="$tmp/asound-pulse.conf" DUNMOREL_DEVICE='' DUNMOREL_INPUT_DEVICE='' \
   "$program" --no-log --seconds "$seconds" >"$tmp/live.out" 2>"$tmp/live.err" </dev/null) &
live=$!
pids+=("$live")
start=$(date +%s.%N)
cpu=0
while kill -0 "$live" 2>/dev/null; do
  sleep 1
  pid=$(pgrep -P "$live" -x dunmorel-live || echo "$live")
  # utime + stime of the program, in clock ticks (fields 14 and 15 of /proc/PID/stat).
  if [ -r "/proc/$pid/stat" ]; then
    cpu=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  fi
  printf '\r%4.0f s of %d s, CPU %.1f s' "$(echo "$(date +%s.%N) - $start" | bc)" "$seconds" \
    "$(echo "$cpu / $(getconf CLK_TCK)" | bc -l)" >&2
done
echo >&2
wait "$live"
status=$?
wall=$(echo "$(date +%s.%N) - $start" | bc)
[ "$status" -eq 0 ] || fail "dunmorel-live exited with status $status: $(tr '\n' ' ' <"$tmp/live.err")"
cat "$tmp/live.out"
grep -h 'so far' "$tmp/live.err" || true
printf 'wall %.1f s, CPU %.1f s: load %.1f %% of one core\n' "$wall" \
  "$(echo "$cpu / $(getconf CLK_TCK)" | bc -l)" "$(echo "100 * $cpu / $(getconf CLK_TCK) / $wall" | bc -l)"
echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
