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
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
label="$mode $(basename "$program") $frames frames"
run_timeout=60

pids=()
tmp=""
cleanup() {
  local pid i
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    for i in $(seq 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [ -n "$tmp" ] && rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "FAIL [$label]: interrupted"; exit 1' INT TERM

fail() {
  echo "FAIL [$label]: $*"
  exit 1
}
skip() {
  echo "SKIP [$label]: $*"
  exit 77
}

[ -x "$program" ] || fail "no program at $program"
tmp=$(mktemp -d -t dunmorel-e2e.XXXXXX) || fail "cannot create a temporary folder"
mkdir -p "$tmp/work"
"$py" "$here/make_signal.py" "$tmp/work/in.wav" "$frames" || fail "cannot write the test signal"

# Runs the program in the working folder with the given ALSA configuration, bounded in time.
run_program() {
  local conf=$1 status
  (cd "$tmp/work" && ALSA_CONFIG_PATH="$conf" DUNMOREL_VERBOSE= DUNMOREL_DEVICE= \
     timeout -k 5 "$run_timeout" "$program" in.wav >"$tmp/stdout" 2>"$tmp/stderr" </dev/null)
  status=$?
  [ "$status" -eq 124 ] && fail "the program did not finish within ${run_timeout} s"
  [ "$status" -ge 128 ] && fail "the program died with signal $((status - 128)): $(head -n 3 "$tmp/stderr" | tr '\n' ' ')"
  return "$status"
}

# PortAudio's probing chatter must stay off the console.
check_console() {
  local noise
  noise=$(grep -h -m 1 -E 'ALSA lib|[Jj]ack|JACK|Cannot connect|snd_pcm|Expression .* failed' \
          "$tmp/stdout" "$tmp/stderr")
  [ -z "$noise" ] || fail "audio-library noise on the console: $noise"
}

compare() {
  [ -f "$tmp/work/output.csv" ] || fail "no output.csv was written"
  shopt -s nullglob
  local captures=("$tmp"/capture.raw*)
  shopt -u nullglob
  [ "${#captures[@]}" -gt 0 ] || fail "nothing was captured"
  local line status
  line=$("$py" "$here/compare_playback.py" "$tmp/work/output.csv" "$frames" "${captures[@]}")
  status=$?
  case $status in
    0) echo "ok [$label]: ${line#ok: }" ;;
    77) skip "${line#SKIP: }" ;;
    *) fail "${line#FAIL: }" ;;
  esac
}

check_end_message() {
  grep -q '^End of file reached, playback stopped\.$' "$tmp/stdout" ||
    fail "no \"End of file reached, playback stopped.\" on the console: $(head -c 300 "$tmp/stdout" "$tmp/stderr" | tr '\n' ' ')"
}

case $mode in
  a)
    cat >"$tmp/asound.conf" <<EOF
pcm.e2e_capture {
    type file
    slave.pcm { type null }
    file "$tmp/capture.raw"
    format "raw"
    truncate false
    perm 0644
}
pcm.!default {
    type plug
    slave { pcm "e2e_capture" format S16_LE rate 32000 channels 1 }
}
EOF
    run_program "$tmp/asound.conf" || fail "the program exited with status $?: $(tr '\n' ' ' <"$tmp/stdout")"
    check_console
    check_end_message
    compare
    ;;

  b)
    command -v pulseaudio >/dev/null || skip "pulseaudio is not installed"
    command -v parecord >/dev/null && command -v pactl >/dev/null || skip "pulseaudio-utils is not installed"
    d=$tmp/pulse
    mkdir -p "$d" && mkdir -m 700 "$d/runtime" "$d/home" || fail "cannot create the PulseAudio folders"
    echo "autospawn = no" >"$d/client.conf"
    export PULSE_SERVER="unix:$d/runtime/native" PULSE_RUNTIME_PATH="$d/runtime" \
           PULSE_COOKIE="$d/cookie" PULSE_CLIENTCONFIG="$d/client.conf"
    HOME="$d/home" XDG_RUNTIME_DIR="$d/runtime" XDG_CONFIG_HOME="$d/home" \
      pulseaudio --daemonize=no --exit-idle-time=-1 -n --disable-shm=yes --use-pid-file=no \
        -L 'module-null-sink sink_name=cap rate=32000 channels=1 format=s16le norewinds=1' \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$d/runtime/native" \
        >"$tmp/pulseaudio.log" 2>&1 </dev/null &
    pulse_pid=$!
    pids+=("$pulse_pid")
    for _ in $(seq 100); do
      timeout 5 pactl info >/dev/null 2>&1 && break
      kill -0 "$pulse_pid" 2>/dev/null || fail "PulseAudio did not start: $(tail -n 2 "$tmp/pulseaudio.log" | tr '\n' ' ')"
      sleep 0.1
    done
    timeout 5 pactl info >/dev/null 2>&1 || fail "PulseAudio did not answer within 10 s"

    parecord --device=cap.monitor --raw --format=s16le --rate=32000 --channels=1 \
      --latency-msec=20 "$tmp/capture.raw" >"$tmp/parecord.log" 2>&1 </dev/null &
    record_pid=$!
    pids+=("$record_pid")
    for _ in $(seq 100); do
      [ -n "$(timeout 5 pactl list short source-outputs 2>/dev/null)" ] && break
      kill -0 "$record_pid" 2>/dev/null || fail "parecord did not start: $(tr '\n' ' ' <"$tmp/parecord.log")"
      sleep 0.1
    done
    [ -n "$(timeout 5 pactl list short source-outputs 2>/dev/null)" ] || fail "parecord did not connect within 10 s"

    echo 'pcm.!default { type pulse }  ctl.!default { type pulse }' >"$tmp/asound-pulse.conf"
    run_program "$tmp/asound-pulse.conf" || fail "the program exited with status $?: $(tr '\n' ' ' <"$tmp/stdout")"
    # Let the last samples travel through the sink and its monitor into the recording.
    sleep 0.5
    kill -INT "$record_pid" 2>/dev/null
    for _ in $(seq 50); do
      kill -0 "$record_pid" 2>/dev/null || break
      sleep 0.1
    done
    check_console
    check_end_message
    compare
    ;;

  nodevice)
    # A default device on a sound card that is not there, as on a machine without one. (A
    # configuration with no PCM at all is no use: PortAudio 19.6 aborts on it in Pa_Initialize.)
    printf 'pcm.!default { type hw card 31 }\nctl.!default { type hw card 31 }\n' >"$tmp/asound-nocard.conf"
    run_program "$tmp/asound-nocard.conf"
    grep -q '^Error: Playback did not start\. $' "$tmp/stdout" ||
      fail "expected \"Error: Playback did not start. \" without a device, got: $(head -c 300 "$tmp/stdout" | tr '\n' ' ')"
    check_console
    echo "ok [$label]: no device: playback did not start, cleanly"
    ;;

  *)
    fail "unknown mode $mode"
    ;;
esac
exit 0
