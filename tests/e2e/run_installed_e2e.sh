#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed programs from empty working
# directories (nothing in them but the test signal), so that everything they need must come
# from the installation:
#   - <prefix>/bin/Dunmorel plays through the ALSA file capture; it must say that it uses the
#     installed gain tables in <prefix>/share/dunmorel, and the capture must be non-silent and
#     equal to its output.csv times the queue volume;
#   - <prefix>/bin/dunmorel-render renders the same signal; it must say the same about the
#     tables, and its OUT.wav must be non-silent and equal to the capture;
#   - the presets, the sample sound and the man pages are installed;
#   - <prefix>/bin/dunmorel-panel offers the presets installed in <prefix>/share/dunmorel/presets
#     and writes one of them as control.csv; <prefix>/bin/dunmorel-audiogram runs.
#
# usage: run_installed_e2e.sh CMAKE BUILD_DIR FRAMES
#   CMAKE      the cmake program that installs
#   BUILD_DIR  the configured and built tree to install
#   FRAMES     length of the test signal in frames (32000 Hz, 16-bit mono)
# Exit status 0 pass, 1 fail (one line starting with FAIL says why).
set -uo pipefail

cmake=${1:?cmake}
build=${2:?build dir}
frames=${3:?frames}
label="installed $frames frames"
. "$(dirname "$0")/e2e_lib.sh"
e2e_init

# The programs find their data from their own resolved location, so name the prefix the same way.
prefix=$(cd "$tmp" && pwd -P)/prefix
data=$prefix/share/dunmorel
(unset DESTDIR; timeout -k 5 60 "$cmake" --install "$build" --prefix "$prefix") \
  >"$tmp/install.log" 2>&1 </dev/null ||
  fail "cmake --install $build failed: $(tail -n 3 "$tmp/install.log" | tr '\n' ' ')"
for f in bin/Dunmorel bin/dunmorel-render bin/dunmorel-audiogram bin/dunmorel-panel bin/dunmorel-live; do
  [ -x "$prefix/$f" ] || fail "the installation has no $f"
done
for f in gainLarge.csv gainSmall.csv presets/normal.control.csv presets/noise-notch.control.csv samples/speech.wav; do
  [ -s "$data/$f" ] || fail "the installation has no share/dunmorel/$f"
done
if grep -q '/man1/' "$build/install_manifest.txt"; then
  [ -s "$prefix/share/man/man1/Dunmorel.1" ] || fail "the installation has no man page of Dunmorel"
fi

make_signal "$tmp/in.wav" "$frames"
for dir in play render; do
  mkdir -p "$tmp/$dir" && cp "$tmp/in.wav" "$tmp/$dir/in.wav" || fail "cannot set up $tmp/$dir"
done

# check_installed_tables NAME: the run NAME said it took both tables from the installation.
check_installed_tables() {
  local f
  for f in gainLarge.csv gainSmall.csv; do
    grep -qxF "No $f in the working directory: using $data/$f" "$tmp/$1.out" ||
      fail "$1 did not say \"No $f in the working directory: using $data/$f\": $(console "$1")"
  done
}

file_capture_conf "$tmp/asound.conf" "$tmp/capture.raw"
run_in play "$tmp/play" "$tmp/asound.conf" "$prefix/bin/Dunmorel" in.wav ||
  fail "the installed Dunmorel exited with status $?: $(console play)"
check_console play
check_end_message play
check_installed_tables play
[ -f "$tmp/play/output.csv" ] || fail "the installed Dunmorel wrote no output.csv"
compare_capture "$tmp/capture.raw" fail "Dunmorel: " \
  --min-rms "$audible_rms" "$tmp/play/output.csv" "$frames"

run_in render "$tmp/render" /dev/null "$prefix/bin/dunmorel-render" --as-played in.wav OUT.wav ||
  fail "the installed dunmorel-render exited with status $?: $(console render)"
check_installed_tables render
[ -f "$tmp/render/OUT.wav" ] || fail "the installed dunmorel-render wrote no OUT.wav"
compare_capture "$tmp/capture.raw" fail "dunmorel-render: OUT.wav = capture: " \
  --min-rms "$audible_rms" --wav "$tmp/render/OUT.wav" "$frames"

mkdir -p "$tmp/panel"
"$prefix/bin/dunmorel-audiogram" --version >/dev/null || fail "the installed dunmorel-audiogram does not run"
"$prefix/bin/dunmorel-panel" --port 0 "$tmp/panel" >"$tmp/panel.out" 2>"$tmp/panel.err" </dev/null &
panel_pid=$!
pids+=("$panel_pid")
for _ in $(seq 100); do
  grep -q '^Control panel: ' "$tmp/panel.out" && break
  sleep 0.05
done
url=$(sed -n 's/^Control panel: //p' "$tmp/panel.out")
[ -n "$url" ] || fail "the installed panel printed no address: $(tr '\n' ' ' <"$tmp/panel.err")"
presets=$("$py" "$e2e_dir/panel_client.py" "$url" state |
          "$py" -c 'import json,sys; print(" ".join(json.load(sys.stdin)["presets"]))')
case " $presets " in
  *" noise-notch "*) ;;
  *) fail "the installed panel offers the presets: $presets" ;;
esac
"$py" "$e2e_dir/panel_client.py" "$url" post /api/preset '{"file":"control.csv","name":"noise-notch"}' >/dev/null ||
  fail "the installed panel did not write the preset"
cmp -s "$data/presets/noise-notch.control.csv" "$tmp/panel/control.csv" ||
  fail "control.csv is not the installed preset"
echo "ok [$label]: the installed panel offers and writes the installed presets"
exit 0
