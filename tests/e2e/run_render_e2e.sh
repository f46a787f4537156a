#!/usr/bin/env bash
# Shows that the offline renderer, --as-played, produces exactly what the player plays. The
# player plays a generated test signal with non-neutral settings (make_settings.py: recruitment
# and reduced frequency selectivity on, a sloping loss, gain tables that are not 1) through a
# real audio output into a capture; the renderer renders the same file in another working
# directory with the same settings. Then:
#   - the capture holds exactly the samples of the rendered OUT.wav (compare_playback.py --wav),
#   - the renderer's output.csv equals the player's over every block both processed
#     (compare_logs.py),
#   - the capture is also what the player logged, times the queue volume (compare_playback.py),
#     so a disagreement shows which side is wrong.
#
# usage: run_render_e2e.sh MODE PLAYER RENDERER FRAMES
#   MODE      a  ALSA file capture: byte-exact, not paced
#             b  PulseAudio null sink, paced in real time, recorded from its monitor
#   PLAYER    run as `PLAYER in.wav`
#   RENDERER  run as `RENDERER in.wav OUT.wav`
#   FRAMES    length of the test signal in frames (32000 Hz, 16-bit mono)
# Exit status 0 pass, 1 fail (one line starting with FAIL says why), 77 skipped.
set -uo pipefail

mode=${1:?mode}
player=${2:?player}
renderer=${3:?renderer}
frames=${4:?frames}
label="render-$mode $frames frames"
. "$(dirname "$0")/e2e_lib.sh"
e2e_init

[ -x "$player" ] || fail "no player at $player"
[ -x "$renderer" ] || fail "no renderer at $renderer"
make_signal "$tmp/in.wav" "$frames"
for dir in play render; do
  mkdir -p "$tmp/$dir" && cp "$tmp/in.wav" "$tmp/$dir/in.wav" || fail "cannot set up $tmp/$dir"
  "$py" "$e2e_dir/make_settings.py" "$tmp/$dir" || fail "cannot write the settings"
done

# Both programs must take the tables of their working directory, not the installed ones.
check_own_tables() {
  local line
  line=$(grep -h -m 1 -E '^No gain(Large|Small)\.csv in the working directory|gain(Large|Small)\.csv not found' \
         "$tmp/$1.out" "$tmp/$1.err")
  [ -z "$line" ] || fail "$1 did not read the gain tables of its working directory: $line"
}

case $mode in
  a)
    file_capture_conf "$tmp/asound.conf" "$tmp/capture.raw"
    run_in play "$tmp/play" "$tmp/asound.conf" "$player" in.wav ||
      fail "the player exited with status $?: $(console play)"
    ;;
  b)
    pulse_start "$tmp/asound.conf" "$tmp/capture.raw"
    run_in play "$tmp/play" "$tmp/asound.conf" "$player" in.wav ||
      fail "the player exited with status $?: $(console play)"
    pulse_stop_recording
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
check_console play
check_end_message play
check_own_tables play
[ -f "$tmp/play/output.csv" ] || fail "the player wrote no output.csv"

run_in render "$tmp/render" /dev/null "$renderer" --as-played in.wav OUT.wav ||
  fail "the renderer exited with status $?: $(console render)"
check_own_tables render
[ -f "$tmp/render/OUT.wav" ] || fail "the renderer wrote no OUT.wav: $(console render)"
[ -f "$tmp/render/output.csv" ] || fail "the renderer wrote no output.csv"

# With these settings the sound is far from silent: a silent render is a fault, not a skip.
compare_capture "$tmp/capture.raw" fail "capture = OUT.wav: " \
  --min-rms "$audible_rms" --wav "$tmp/render/OUT.wav" "$frames"
line=$("$py" "$e2e_dir/compare_logs.py" "$tmp/render/output.csv" "$tmp/play/output.csv" "$frames") ||
  fail "render log = player log: ${line#FAIL: }"
echo "ok [$label]: render log = player log: ${line#ok: }"
compare_capture "$tmp/capture.raw" fail "capture = player log: " \
  --min-rms "$audible_rms" "$tmp/play/output.csv" "$frames"
exit 0
