#!/usr/bin/env bash
# Two ears through real audio output: a stereo test signal played by the player, the left ear
# with a loss of its own (control.left.csv), the right through control.csv; the capture of what
# reached the "speaker" must hold both channels of every played block, in place, the end of the
# file included, equal to output.csv (interleaved left, right) times the volume of 4, saturated.
#
# usage: run_stereo_e2e.sh MODE PROGRAM FRAMES
#   MODE  a  ALSA file capture of two channels: byte-exact, not paced
#         b  PulseAudio stereo null sink recorded from its monitor: paced in real time
# Exit status 0 pass, 1 fail (one line starting with FAIL says why), 77 skipped.
set -uo pipefail

mode=${1:?mode}
program=${2:?program}
frames=${3:?frames}
label="stereo $mode $(basename "$program") $frames frames"
. "$(dirname "$0")/e2e_lib.sh"
e2e_init

[ -x "$program" ] || fail "no program at $program"
work=$tmp/work
mkdir -p "$work"
"$py" "$e2e_dir/make_signal.py" "$work/in.wav" "$frames" 2 || fail "cannot write the test signal"
# A sloping loss with recruitment and wider filters in the left ear only.
{
  echo "LR = 1"
  echo "RFS = 1"
  for i in $(seq 0 24); do echo "ch$i = $((i * 2))"; done
} >"$work/control.left.csv"

play() {
  run_in play "$work" "$1" "$program" in.wav ||
    fail "the program exited with status $?: $(console play)"
}

case $mode in
  a)
    file_capture_conf "$tmp/asound.conf" "$tmp/capture.raw" 2
    play "$tmp/asound.conf"
    ;;
  b)
    pulse_start "$tmp/asound-pulse.conf" "$tmp/capture.raw" 2
    play "$tmp/asound-pulse.conf"
    pulse_stop_recording
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
check_console play
check_end_message play
grep -q '^Two ears: the left ear reads control.left.csv, the right ear control.csv$' "$tmp/play.out" ||
  fail "no line saying which file each ear reads: $(console play)"
[ -f "$work/output.csv" ] || fail "no output.csv was written"
# The ears must differ, or a channel swap or one ear for both would pass unseen.
"$py" - "$work/output.csv" <<'PY' || fail "the two ears of output.csv do not differ"
import sys
import numpy as np
v = np.array([int(x) for x in open(sys.argv[1]).read().split(",") if x.strip()])
sys.exit(0 if v.size >= 2 and np.any(v[0::2] != v[1::2]) else 1)
PY
compare_capture "$tmp/capture.raw" fail "both ears: " --channels 2 "$work/output.csv" "$frames"
exit 0
