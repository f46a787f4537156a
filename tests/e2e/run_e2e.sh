#!/usr/bin/env bash
# Plays a generated test signal through a program's real audio output and checks, sample for
# sample, that what reached the "speaker" is what the program logged in output.csv, times the
# queue volume of 4, saturated (see compare_playback.py).
#
# usage: run_e2e.sh MODE PROGRAM FRAMES
#   MODE  a         ALSA file capture: byte-exact, no daemon, not paced
#         b         PulseAudio null sink, paced in real time, recorded from its monitor; shows that
#                   the end of the sound is not cut off when the device stops
#         nodevice  an ALSA configuration whose only device cannot be opened: playback must
#                   fail cleanly, with nothing of the audio libraries on the console
#   PROGRAM  the player to run as `PROGRAM in.wav` in a fresh working directory
#   FRAMES   length of the test signal in frames (32000 Hz, 16-bit mono)
# Exit status 0 pass, 1 fail (one line starting with FAIL says why), 77 skipped.
set -uo pipefail

mode=${1:?mode}
program=${2:?program}
frames=${3:?frames}
label="$mode $(basename "$program") $frames frames"
. "$(dirname "$0")/e2e_lib.sh"
e2e_init

[ -x "$program" ] || fail "no program at $program"
work=$tmp/work
mkdir -p "$work"
make_signal "$work/in.wav" "$frames"

play() {
  run_in play "$work" "$1" "$program" in.wav ||
    fail "the program exited with status $?: $(tr '\n' ' ' <"$tmp/play.out")"
}

compare() {
  [ -f "$work/output.csv" ] || fail "no output.csv was written"
  compare_capture "$tmp/capture.raw" skip "" "$work/output.csv" "$frames"
}

case $mode in
  a)
    file_capture_conf "$tmp/asound.conf" "$tmp/capture.raw"
    play "$tmp/asound.conf"
    check_console play
    check_end_message play
    compare
    ;;

  b)
    pulse_start "$tmp/asound-pulse.conf" "$tmp/capture.raw"
    play "$tmp/asound-pulse.conf"
    pulse_stop_recording
    check_console play
    check_end_message play
    compare
    ;;

  nodevice)
    # A default device on a sound card that is not there, as on a machine without one. (A
    # configuration with no PCM at all is no use: PortAudio 19.6 aborts on it in Pa_Initialize.)
    printf 'pcm.!default { type hw card 31 }\nctl.!default { type hw card 31 }\n' >"$tmp/asound-nocard.conf"
    run_in play "$work" "$tmp/asound-nocard.conf" "$program" in.wav
    grep -q '^Error: Playback did not start\. $' "$tmp/play.out" ||
      fail "expected \"Error: Playback did not start. \" without a device, got: $(head -c 300 "$tmp/play.out" | tr '\n' ' ')"
    check_console play
    echo "ok [$label]: no device: playback did not start, cleanly"
    ;;

  *)
    fail "unknown mode $mode"
    ;;
esac
exit 0
