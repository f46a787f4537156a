#!/usr/bin/env bash
# The player plays in real time (PulseAudio null sink) while the control panel writes a new
# loss into control.csv. The player's log must hold the neutral processing up to one block and,
# from that block on, the new settings: exactly what dunmorel-switch-render computes for a
# switch at that block. The panel's meter shows the playing level, then "not playing".
#
# usage: run_panel_e2e.sh PLAYER PANEL SWITCH-RENDER AUDIOGRAM
# Exit status 0 pass, 1 fail (one line starting with FAIL says why), 77 skipped.
set -uo pipefail

player=${1:?player}
panel=${2:?panel}
switch_render=${3:?switch-render}
audiogram=${4:?audiogram}
label="panel while playing"
. "$(dirname "$0")/e2e_lib.sh"
e2e_init

frames=128000   # 4 s: the change comes while the sound plays
work=$tmp/work
mkdir -p "$work"
make_signal "$work/in.wav" "$frames"
"$audiogram" --no-lr --no-rfs 1000:0 >"$tmp/neutral.csv" || fail "dunmorel-audiogram failed"
cp "$tmp/neutral.csv" "$work/control.csv"
client() { "$py" "$e2e_dir/panel_client.py" "$url" "$@"; }
json() { "$py" -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

pulse_start "$tmp/asound-pulse.conf" "$tmp/capture.raw"

"$panel" --port 0 "$work" >"$tmp/panel.out" 2>"$tmp/panel.err" </dev/null &
panel_pid=$!
pids+=("$panel_pid")
for _ in $(seq 100); do
  grep -q '^Control panel: ' "$tmp/panel.out" && break
  kill -0 "$panel_pid" 2>/dev/null || fail "the panel did not start: $(tr '\n' ' ' <"$tmp/panel.err")"
  sleep 0.05
done
url=$(sed -n 's/^Control panel: //p' "$tmp/panel.out")
[ -n "$url" ] || fail "the panel printed no address"
[ "$(client state | json 'd["meter"]["playing"]')" = False ] || fail "the meter plays before the player does"

(cd "$work" && ALSA_CONFIG_PATH="$tmp/asound-pulse.conf" DUNMOREL_VERBOSE='' DUNMOREL_DEVICE='' \
   exec timeout -k 5 "$run_timeout" "$player" in.wav >"$tmp/play.out" 2>"$tmp/play.err" </dev/null) &
player_pid=$!
pids+=("$player_pid")

# Once about a second has been played, the meter shows a level and the panel sets a loss.
block_bytes=$((2048 * 6))
for _ in $(seq 200); do
  size=$(stat -c %s "$work/output.csv" 2>/dev/null || echo 0)
  [ "$size" -ge $((15 * block_bytes)) ] && break
  kill -0 "$player_pid" 2>/dev/null || fail "the player ended early: $(tr '\n' ' ' <"$tmp/play.out")"
  sleep 0.05
done
sleep 0.3
meter=$(client state | json '"%s %s" % (d["meter"]["playing"], d["meter"]["levelDb"])')
case $meter in
  "True -"[0-9]*) ;;
  *) fail "while playing the meter shows: $meter" ;;
esac
reply=$(client post /api/audiogram '{"file":"control.csv","points":"125:50 8000:57"}') ||
  fail "the panel refused the audiogram: $reply"
"$audiogram" 125:50 8000:57 >"$tmp/loss.csv"
cmp -s "$tmp/loss.csv" "$work/control.csv" || fail "control.csv is not what dunmorel-audiogram writes"

wait "$player_pid"
status=$?
[ "$status" -eq 0 ] || fail "the player exited with status $status: $(tr '\n' ' ' <"$tmp/play.out")"
check_end_message play
pulse_stop_recording
sleep 1.2
[ "$(client state | json 'd["meter"]["playing"]')" = False ] || fail "the meter still plays after the end"

# The block at which the player's log leaves the neutral reference.
mkdir "$tmp/neutral" "$tmp/switched"
(cd "$tmp/neutral" && "$switch_render" "$work/in.wav" 1000000 "$tmp/neutral.csv" "$tmp/neutral.csv") ||
  fail "the neutral reference failed"
block=$(E2E_DIR=$e2e_dir "$py" - "$tmp/neutral/output.csv" "$work/output.csv" <<'PY'
import sys
sys.path.insert(0, __import__("os").environ["E2E_DIR"])
from compare_playback import BLOCK, read_log
a, b = read_log(sys.argv[1]), read_log(sys.argv[2])
n = min(len(a), len(b))
diff = [i for i in range(n) if a[i] != b[i]]
print(diff[0] // BLOCK if diff else -1)
PY
)
[ "$block" -gt 0 ] 2>/dev/null || fail "the player's log never left the neutral settings (block $block)"
(cd "$tmp/switched" && "$switch_render" "$work/in.wav" "$block" "$tmp/neutral.csv" "$tmp/loss.csv") ||
  fail "the switched reference failed"
line=$("$py" "$e2e_dir/compare_logs.py" "$tmp/switched/output.csv" "$work/output.csv" "$frames") ||
  fail "the player's log is not a switch at block $block: $line"

signal_ours INT "$panel_pid" || fail "the panel ended before it was stopped"
wait "$panel_pid"
status=$?
[ "$status" -eq 0 ] || fail "the panel stopped with status $status on Ctrl-C"
[ "$(ls "$work" | sort | tr '\n' ' ')" = "control.csv in.wav output.csv " ] ||
  fail "files besides the control file were written: $(ls "$work" | tr '\n' ' ')"
echo "ok [$label]: the new loss took effect at block $block, whole; meter $meter dB"
