#!/usr/bin/env bash
# Soak run of the player: plays a long sound through a private, headless PulseAudio daemon (a
# null sink, paced in real time like a sound card) while another process rewrites control.csv
# every 10 ms, alternately by rename (atomic) and in place (truncate and write, so the player
# may read an empty or half-written file). Not part of the test suite: it runs as long as asked.
#
#   ./scripts/soak.sh [--static] [-o DIR] [DURATION]
#
#   DURATION  in seconds, or with m / h (default 1h)
#   --static  no rewriting: control.csv holds one moderate loss (LR and RFS on) all along, a
#             baseline for what the machine alone does to playback
#   -o DIR    where the results go (default <build>/soak)
#
# It reports the player's memory over time (RSS every 10 s), its CPU time, the underruns that
# PulseAudio saw, how much later than the sound's length playback ended (time lost to dropouts),
# the samples logged against the samples played, the player's messages and its exit status.
# Everything goes to DIR (report.txt, rss.csv, console.txt, pulseaudio.log);
# `/usr/bin/python3 docs/make_soak_figure.py <build>/soak/rss.csv` draws the memory curve.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=/usr/bin/python3

usage() { echo "usage: scripts/soak.sh [--static] [-o DIR] [SECONDS|MINUTESm|HOURSh]" >&2; exit 2; }
static=0
out=""
duration=1h
while [ $# -gt 0 ]; do
  case $1 in
    --static) static=1; shift ;;
    -o) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    -*) usage ;;
    *) duration=$1; shift ;;
  esac
done
case $duration in
  *h) seconds=$(( ${duration%h} * 3600 )) ;;
  *m) seconds=$(( ${duration%m} * 60 )) ;;
  *) seconds=$duration ;;
esac
[[ $seconds =~ ^[1-9][0-9]*$ ]] 2>/dev/null || usage
command -v pulseaudio >/dev/null && command -v pactl >/dev/null ||
  { echo "soak: pulseaudio and pulseaudio-utils are needed (scripts/deps.sh)" >&2; exit 1; }

build=${DUNMOREL_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build" -j"$(nproc)" --target Dunmorel >/dev/null || exit 1
player=$(cd "$build" && pwd)/bin/Dunmorel
[ -n "$out" ] || out=$(cd "$build" && pwd)/soak
rm -rf "$out" && mkdir -p "$out" && out=$(cd "$out" && pwd)

tmp=$(mktemp -d -t dunmorel-soak.XXXXXX) || exit 1
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "soak: interrupted"; exit 130' INT TERM

# A private PulseAudio daemon: a 32000 Hz mono null sink, debug log for its underrun lines.
d=$tmp/pulse
mkdir -p "$d" && mkdir -m 700 "$d/runtime" "$d/home"
echo "autospawn = no" >"$d/client.conf"
export PULSE_SERVER="unix:$d/runtime/native" PULSE_RUNTIME_PATH="$d/runtime" \
       PULSE_COOKIE="$d/cookie" PULSE_CLIENTCONFIG="$d/client.conf"
HOME="$d/home" XDG_RUNTIME_DIR="$d/runtime" XDG_CONFIG_HOME="$d/home" \
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --disable-shm=yes --use-pid-file=no \
    --log-level=debug --log-target=stderr \
    -L 'module-null-sink sink_name=soak rate=32000 channels=1 format=s16le norewinds=1' \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$d/runtime/native" \
    >"$out/pulseaudio.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 100); do timeout 5 pactl info >/dev/null 2>&1 && break; sleep 0.1; done
timeout 5 pactl info >/dev/null 2>&1 || { echo "soak: PulseAudio did not start (see $out/pulseaudio.log)"; exit 1; }
echo 'pcm.!default { type pulse }  ctl.!default { type pulse }' >"$tmp/asound.conf"

# The input: the bundled speech repeated to the length asked for.
work=$tmp/work
mkdir -p "$work"
"$py" - "$root/samples/speech.wav" "$work/soak.wav" "$seconds" <<'EOF' || exit 1
import sys, wave
src, dst, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
with wave.open(src, "rb") as w:
    assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (32000, 1, 2)
    speech = w.readframes(w.getnframes())
frames = seconds * 32000
with wave.open(dst, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(32000)
    left = frames * 2
    while left > 0:
        w.writeframes(speech[:left]); left -= min(left, len(speech))
EOF
frames=$((seconds * 32000))

# The control writer: every 10 ms new settings (LR and RFS flipping now and then, losses moving),
# alternately renamed into place and written in place. Stops when the player has gone.
cat >"$tmp/writer.py" <<'EOF'
import os, random, sys, time
path, stop = sys.argv[1], sys.argv[2]
freqs = [100, 147, 201, 261, 330, 408, 496, 595, 706, 831, 972, 1130, 1308, 1508, 1733, 1986,
         2270, 2589, 2947, 3348, 3799, 4305, 4872, 5508, 6222]
rng = random.Random(1)
lr, rfs, losses = 0, 0, [0] * 25
writes = late = 0
nxt = time.monotonic()
while not os.path.exists(stop):
    if rng.random() < 0.02: lr ^= 1
    if rng.random() < 0.01: rfs ^= 1
    c = rng.randrange(25)
    losses[c] = min(57, max(0, losses[c] + rng.choice((-9, -3, 3, 9))))
    text = "LR = %d\nRFS = %d\n" % (lr, rfs) + "".join(
        "%d Hz = %d\n" % (f, l) for f, l in zip(freqs, losses))
    if writes % 2 == 0:
        with open(path + ".new", "w") as f: f.write(text)
        os.replace(path + ".new", path)
    else:
        with open(path, "w") as f: f.write(text)
    writes += 1
    nxt += 0.010
    now = time.monotonic()
    if now > nxt + 0.010: late += 1; nxt = now
    else: time.sleep(max(0.0, nxt - now))
print("control.csv rewritten %d times (%d by rename, %d in place), %d writes more than 10 ms late"
      % (writes, (writes + 1) // 2, writes // 2, late))
EOF

if [ $static -eq 1 ]; then
  cp "$root/presets/moderate-presbycusis.control.csv" "$work/control.csv"
fi
echo "soak: playing $seconds s of speech through a PulseAudio null sink; results in $out"
start=$(date +%s.%N)
(cd "$work" && ALSA_CONFIG_PATH="$tmp/asound.conf" DUNMOREL_DEVICE='' DUNMOREL_VERBOSE='' \
   exec "$player" soak.wav >"$out/console.txt" 2>&1 </dev/null) &
player_pid=$!
pids+=($player_pid)
if [ $static -eq 1 ]; then
  echo "control.csv left alone: moderate presbycusis, LR and RFS on" >"$tmp/writer.txt"
  writer_pid=""
else
  "$py" "$tmp/writer.py" "$work/control.csv" "$tmp/stop" >"$tmp/writer.txt" 2>&1 &
  writer_pid=$!
  pids+=($writer_pid)
fi

# Memory and CPU of the player every 10 s until it ends.
tick=$(getconf CLK_TCK)
echo "seconds,rss_kib,peak_rss_kib,cpu_seconds,threads,open_files" >"$out/rss.csv"
sample() {
  local s rss hwm thr st cpu fds
  s=$(/usr/bin/python3 -c "import time; print(round(time.time() - $start, 1))")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$player_pid/status" 2>/dev/null) || return 1
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$player_pid/status" 2>/dev/null)
  thr=$(awk '/^Threads:/ {print $2}' "/proc/$player_pid/status" 2>/dev/null)
  st=$(cut -d' ' -f14,15 "/proc/$player_pid/stat" 2>/dev/null) || return 1
  cpu=$(awk -v t="$tick" '{printf "%.1f", ($1 + $2) / t}' <<<"$st")
  fds=$(ls "/proc/$player_pid/fd" 2>/dev/null | wc -l)
  [ -n "$rss" ] && echo "$s,$rss,$hwm,$cpu,$thr,$fds" >>"$out/rss.csv"
}
last=0
while kill -0 "$player_pid" 2>/dev/null; do
  now=$(date +%s)
  if [ $((now - last)) -ge 10 ]; then
    sample
    last=$now
    [ -t 1 ] && printf '\rsoak: %s s of %s s, RSS %s KiB ' "$(tail -1 "$out/rss.csv" | cut -d, -f1)" \
      "$seconds" "$(tail -1 "$out/rss.csv" | cut -d, -f2)"
  fi
  sleep 1
done
[ -t 1 ] && echo
wait "$player_pid"
status=$?
end=$(date +%s.%N)
touch "$tmp/stop"
[ -z "$writer_pid" ] || wait "$writer_pid"

logged=$(tr -cd ',' <"$work/output.csv" 2>/dev/null | wc -c)
"$py" - "$out" "$seconds" "$frames" "$start" "$end" "$status" "$logged" "$tmp/writer.txt" \
  <<'EOF' | tee "$out/report.txt"
import collections, csv, re, sys
out, seconds, frames, start, end, status, logged, writer = sys.argv[1:]
seconds, frames, logged, status = int(seconds), int(frames), int(logged), int(status)
wall = float(end) - float(start)
rows = list(csv.DictReader(open(out + "/rss.csv")))
print("player exit status %d after %.1f s of wall time for %d s of sound (%.2f s later than "
      "the sound's length: start-up, priming and time lost to dropouts)"
      % (status, wall, seconds, wall - seconds))
if rows:
    rss = [int(r["rss_kib"]) for r in rows]
    t = [float(r["seconds"]) for r in rows]
    half = [i for i in range(len(t)) if t[i] >= t[-1] / 2]
    slope = 0.0
    if len(half) > 2:
        xs = [t[i] for i in half]; ys = [rss[i] for i in half]
        mx = sum(xs) / len(xs); my = sum(ys) / len(ys)
        den = sum((x - mx) ** 2 for x in xs)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den * 3600 if den else 0.0
    print("RSS: %d KiB at %.0f s, %d KiB at the end, peak %s KiB; trend over the second half "
          "%+.0f KiB per hour (%d samples)" % (rss[0], t[0], rss[-1], rows[-1]["peak_rss_kib"],
                                               slope, len(rows)))
    print("CPU: %s s for %d s of sound (%.1f %% of one core); threads %s, open files %s at the end"
          % (rows[-1]["cpu_seconds"], seconds, 100 * float(rows[-1]["cpu_seconds"]) / seconds,
             rows[-1]["threads"], rows[-1]["open_files"]))
log = open(out + "/pulseaudio.log", errors="replace").read()
implicit = len(re.findall(r"Implicit underrun of", log))
ends = len(re.findall(r"end of underrun", log))
streams = len(re.findall(r"Created input", log))
print("PulseAudio: %d streams opened, %d underruns during playback, %d stream (re)starts after "
      "an empty buffer (a clean run has a few at the start of each stream)"
      % (streams, implicit, ends))
print("output.csv: %d samples logged for %d frames of input" % (logged, frames))
print(open(writer).read().strip())
lines = collections.Counter(open(out + "/console.txt", errors="replace").read().splitlines())
print("player console, distinct lines:")
for line, n in lines.most_common(20):
    print("  %6d x %s" % (n, line[:160]))
EOF
exit "$status"
