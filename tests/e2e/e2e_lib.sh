# Shared pieces of the real-audio end-to-end scripts, sourced by them: a temporary folder and
# child processes that are cleaned up however the script ends, program runs bounded in time, the
# two captures of what reaches the "speaker" (ALSA file plugin; PulseAudio null sink) and the
# checks on the console and on the capture.
#
# The sourcing script sets `label` (it starts every FAIL/SKIP/ok line) and calls e2e_init.
# Exit status of the scripts: 0 pass, 1 fail (one line starting with FAIL says why), 77 skipped.

py=/usr/bin/python3
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run_timeout=60
# The RMS (of the played 16-bit samples) that a run where sound is expected must reach: the test
# signal plays at an RMS of about 4900, neutral or with the settings of make_settings.py; what
# still leaks through all-zero gain tables is below 0.1, a few samples of +-1.
audible_rms=100
pids=()
tmp=""

# signal_ours SIG PID: sends SIG (0 only asks) to PID only while it is still a child of this
# script. A child that has ended is reaped by the shell and its pid set free, and on a busy
# machine the kernel soon hands that pid to some other program (another test's player, say),
# which a plain kill would then stop.
signal_ours() {
  local stat
  stat=$(cat "/proc/$2/stat" 2>/dev/null) || return 1
  stat=${stat##*) }              # the fields after the command name, which may hold spaces
  local ppid
  ppid=$(echo "$stat" | cut -d' ' -f2)
  [ "$ppid" = "$$" ] || [ "$ppid" = "$BASHPID" ] || return 1
  kill "-$1" "$2" 2>/dev/null
}

e2e_cleanup() {
  local pid i
  for pid in "${pids[@]}"; do
    signal_ours TERM "$pid"
  done
  for pid in "${pids[@]}"; do
    for i in $(seq 30); do
      signal_ours 0 "$pid" || break
      sleep 0.1
    done
    signal_ours KILL "$pid"
    wait "$pid" 2>/dev/null
  done
  [ -n "$tmp" ] && rm -rf "$tmp"
}

fail() {
  echo "FAIL [$label]: $*"
  exit 1
}

skip() {
  echo "SKIP [$label]: $*"
  exit 77
}

# Creates the temporary folder $tmp, removed at exit with every process in `pids`.
e2e_init() {
  trap e2e_cleanup EXIT
  trap 'echo "FAIL [$label]: interrupted"; exit 1' INT TERM
  tmp=$(mktemp -d -t dunmorel-e2e.XXXXXX) || fail "cannot create a temporary folder"
}

# make_signal PATH FRAMES: the test signal of make_signal.py.
make_signal() {
  "$py" "$e2e_dir/make_signal.py" "$1" "$2" || fail "cannot write the test signal"
}

# run_in NAME DIR CONF PROGRAM ARGS...: runs PROGRAM ARGS in the folder DIR with the ALSA
# configuration CONF, bounded in time; its console goes to $tmp/NAME.out and $tmp/NAME.err.
# Returns the program's exit status; a hang or a crash is a failure at once.
run_in() {
  local name=$1 dir=$2 conf=$3 status
  shift 3
  (cd "$dir" && ALSA_CONFIG_PATH="$conf" DUNMOREL_VERBOSE='' DUNMOREL_DEVICE='' \
     timeout -k 5 "$run_timeout" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null)
  status=$?
  [ "$status" -eq 124 ] && fail "$(basename "$1") did not finish within ${run_timeout} s"
  [ "$status" -ge 128 ] &&
    fail "$(basename "$1") died with signal $((status - 128)): $(head -n 3 "$tmp/$name.err" | tr '\n' ' ')"
  return "$status"
}

# console NAME: what the run NAME printed, on one line, for failure messages.
console() {
  cat "$tmp/$1.out" "$tmp/$1.err" 2>/dev/null | head -c 300 | tr '\n' ' '
}

# file_capture_conf CONF CAPTURE [CHANNELS]: an ALSA configuration whose default device writes
# every frame it is given, unchanged and unpaced, to the file CAPTURE (later opens add .0001 and
# so on); CHANNELS interleaved (1 unless given).
file_capture_conf() {
  cat >"$1" <<EOF
pcm.e2e_capture {
    type file
    slave.pcm { type null }
    file "$2"
    format "raw"
    truncate false
    perm 0644
}
pcm.!default {
    type plug
    slave { pcm "e2e_capture" format S16_LE rate 32000 channels ${3:-1} }
}
EOF
}

# pulse_daemon -L MODULE...: starts a private PulseAudio daemon under $tmp/pulse with the given
# modules and a native socket, exports the variables its clients use, and waits until it answers.
pulse_daemon() {
  local d=$tmp/pulse
  mkdir -p "$d" && mkdir -m 700 "$d/runtime" "$d/home" || fail "cannot create the PulseAudio folders"
  echo "autospawn = no" >"$d/client.conf"
  export PULSE_SERVER="unix:$d/runtime/native" PULSE_RUNTIME_PATH="$d/runtime" \
         PULSE_COOKIE="$d/cookie" PULSE_CLIENTCONFIG="$d/client.conf"
  HOME="$d/home" XDG_RUNTIME_DIR="$d/runtime" XDG_CONFIG_HOME="$d/home" \
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --disable-shm=yes --use-pid-file=no \
      "$@" \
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
}

# pulse_start CONF CAPTURE [CHANNELS]: a private PulseAudio daemon with a 32000 Hz null sink of
# CHANNELS (1 unless given), whose monitor parecord records to CAPTURE, and an ALSA configuration
# CONF that plays to it. Paced in real time. Skips when PulseAudio is not installed.
pulse_start() {
  local conf=$1 capture=$2 channels=${3:-1}
  command -v pulseaudio >/dev/null || skip "pulseaudio is not installed"
  command -v parecord >/dev/null && command -v pactl >/dev/null || skip "pulseaudio-utils is not installed"
  pulse_daemon -L "module-null-sink sink_name=cap rate=32000 channels=$channels format=s16le norewinds=1"

  parecord --device=cap.monitor --raw --format=s16le --rate=32000 --channels="$channels" \
    --latency-msec=20 "$capture" >"$tmp/parecord.log" 2>&1 </dev/null &
  record_pid=$!
  pids+=("$record_pid")
  for _ in $(seq 100); do
    [ -n "$(timeout 5 pactl list short source-outputs 2>/dev/null)" ] && break
    kill -0 "$record_pid" 2>/dev/null || fail "parecord did not start: $(tr '\n' ' ' <"$tmp/parecord.log")"
    sleep 0.1
  done
  [ -n "$(timeout 5 pactl list short source-outputs 2>/dev/null)" ] || fail "parecord did not connect within 10 s"

  echo 'pcm.!default { type pulse }  ctl.!default { type pulse }' >"$conf"
}

# pulse_stop_recording: ends the recording of pulse_start once the player has finished.
pulse_stop_recording() {
  # Let the last samples travel through the sink and its monitor into the recording.
  sleep 0.5
  signal_ours INT "$record_pid"
  for _ in $(seq 50); do
    signal_ours 0 "$record_pid" || break
    sleep 0.1
  done
}

# check_console NAME: PortAudio's probing chatter must stay off the console of the run NAME.
check_console() {
  local noise
  noise=$(grep -h -m 1 -E 'ALSA lib|[Jj]ack|JACK|Cannot connect|snd_pcm|Expression .* failed' \
          "$tmp/$1.out" "$tmp/$1.err")
  [ -z "$noise" ] || fail "audio-library noise on the console: $noise"
}

# check_end_message NAME: the player of the run NAME reached the end of its file.
check_end_message() {
  grep -q '^End of file reached, playback stopped\.$' "$tmp/$1.out" ||
    fail "no \"End of file reached, playback stopped.\" on the console: $(console "$1")"
}

# compare_capture CAPTURE SILENT WHAT ARGS...: compare_playback.py ARGS... on the capture files
# CAPTURE*; prints an ok line naming WHAT. An expected playback that is all zero (or quieter than
# a --min-rms among ARGS) skips the test when SILENT is "skip" and fails it when SILENT is "fail".
compare_capture() {
  local capture=$1 silent=$2 what=$3 line status
  shift 3
  shopt -s nullglob
  local captures=("$capture"*)
  shopt -u nullglob
  [ "${#captures[@]}" -gt 0 ] || fail "nothing was captured"
  line=$("$py" "$e2e_dir/compare_playback.py" "$@" "${captures[@]}")
  status=$?
  case $status in
    0) echo "ok [$label]: ${what}${line#ok: }" ;;
    77) [ "$silent" = skip ] && skip "${line#SKIP: }"
        fail "${what}${line#SKIP: }" ;;
    *) fail "${what}${line#FAIL: }" ;;
  esac
}

# pulse_start_live CONF FIFO [CHANNELS]: a private PulseAudio daemon with a 32000 Hz null sink
# "cap" of CHANNELS (1 unless given; record its monitor cap.monitor) and a 32000 Hz mono source
# "mic" that reads the FIFO (module-pipe-source creates it), both the defaults, and an ALSA
# configuration CONF that plays and records through it. Paced in real time. Skips when
# PulseAudio is not installed.
pulse_start_live() {
  local conf=$1 fifo=$2 channels=${3:-1}
  command -v pulseaudio >/dev/null || skip "pulseaudio is not installed"
  command -v pacat >/dev/null && command -v pactl >/dev/null || skip "pulseaudio-utils is not installed"
  pulse_daemon -L "module-null-sink sink_name=cap rate=32000 channels=$channels format=s16le norewinds=1" \
    -L "module-pipe-source source_name=mic file=$fifo format=s16le rate=32000 channels=1"
  timeout 5 pactl set-default-source mic && timeout 5 pactl set-default-sink cap ||
    fail "cannot make the pipe source and the null sink the defaults"
  [ -p "$fifo" ] || fail "the pipe source made no FIFO at $fifo"
  echo 'pcm.!default { type pulse }  ctl.!default { type pulse }' >"$conf"
}
