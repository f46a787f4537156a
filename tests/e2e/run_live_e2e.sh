#!/usr/bin/env bash
# dunmorel-live end to end, on real audio devices without a sound card.
#   pulse     a private PulseAudio server: a pipe source fed in real time, a null sink recorded
#             from its monitor (live_session.py says what is checked); OPTIONS go to
#             live_session.py (--full-scale-db X, --ears: two ears on a stereo sink)
#   nodevice  no audio device: one line, status 1, nothing written; a bad full scale: one line,
#             status 2, before any device is looked for
#
# usage: run_live_e2e.sh MODE PROGRAM [RENDER [OPTIONS...]]
# Exit status 0 pass, 1 fail (one line starting with FAIL says why), 77 skipped.
set -uo pipefail

mode=${1:?mode}
program=${2:?program}
render=${3:-}
options=("${@:4}")
label="live $mode${options[*]:+ ${options[*]}}"
. "$(dirname "$0")/e2e_lib.sh"
e2e_init

[ -x "$program" ] || fail "no program at $program"
work=$tmp/work
mkdir -p "$work"

case $mode in
  pulse)
    channels=1
    [[ " ${options[*]} " == *" --ears "* ]] && channels=2
    pulse_start_live "$tmp/asound-pulse.conf" "$tmp/mic.fifo" "$channels"
    line=$(timeout -k 5 "$run_timeout" "$py" "$e2e_dir/live_session.py" "$program" "$render" \
             "$tmp/mic.fifo" "$work" "$tmp/asound-pulse.conf" "${options[@]}")
    status=$?
    [ "$status" -eq 0 ] || fail "${line#FAIL: }"
    check_console work/live
    echo "ok [$label]: ${line#ok: }"
    ;;

  nodevice)
    # As on a machine without a sound card: the default device is on a card that is not there.
    printf 'pcm.!default { type hw card 31 }\nctl.!default { type hw card 31 }\n' >"$tmp/nocard.conf"
    # Each row: DUNMOREL_INPUT_DEVICE, then the one line expected on stderr.
    while IFS='|' read -r wanted expected; do
      DUNMOREL_INPUT_DEVICE=$wanted run_in live "$work" "$tmp/nocard.conf" "$program"
      status=$?
      [ "$status" -eq 1 ] || fail "input \"$wanted\": status $status, not 1: $(console live)"
      [ "$(cat "$tmp/live.err")" = "$expected" ] ||
        fail "input \"$wanted\": stderr is not \"$expected\": $(console live)"
      [ -z "$(ls -A "$work")" ] || fail "input \"$wanted\": files were written: $(ls -A "$work" | tr '\n' ' ')"
    done <<'ROWS'
|dunmorel-live: no audio input device found
USB mic|dunmorel-live: no input device matches DUNMOREL_INPUT_DEVICE="USB mic"
ROWS
    DUNMOREL_INPUT_DEVICE=list run_in list "$work" "$tmp/nocard.conf" "$program" ||
      fail "DUNMOREL_INPUT_DEVICE=list: status $?"
    [ "$(cat "$tmp/list.out")" = "No audio input device found." ] ||
      fail "DUNMOREL_INPUT_DEVICE=list: $(console list)"
    # A full scale that is none is refused before the devices, by the option or the variable.
    for how in option variable; do
      if [ $how = option ]; then
        run_in scale "$work" "$tmp/nocard.conf" "$program" --full-scale-db 300
      else
        DUNMOREL_FULL_SCALE_DB=loud run_in scale "$work" "$tmp/nocard.conf" "$program"
      fi
      status=$?
      [ "$status" -eq 2 ] || fail "bad full scale by $how: status $status, not 2: $(console scale)"
      [ "$(wc -l <"$tmp/scale.err")" -eq 1 ] && grep -q '^dunmorel-live: \(--full-scale-db\|DUNMOREL_FULL_SCALE_DB\): ' "$tmp/scale.err" ||
        fail "bad full scale by $how: not one line naming it: $(console scale)"
      [ -z "$(ls -A "$work")" ] || fail "bad full scale by $how: files were written: $(ls -A "$work" | tr '\n' ' ')"
    done
    echo "ok [$label]: no device, no matching device, the empty list and a bad full scale each told in one line"
    ;;

  *) fail "unknown mode $mode" ;;
esac
