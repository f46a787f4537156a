#!/usr/bin/env bash
# New machine to first sound: installs the packages, builds, installs the programs, their data
# and man pages (under /usr/local, or --prefix DIR), and plays the bundled sample. Without a
# usable output device it renders the sample to files instead. Ends with a summary: what was
# installed where, how to play, how to run the tests.
#   ./scripts/setup.sh [--prefix DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
prefix=/usr/local
case "${1:-}" in
  "") ;;
  --prefix) [ $# -eq 2 ] || { echo "usage: scripts/setup.sh [--prefix DIR]" >&2; exit 2; }
            mkdir -p "$2" 2>/dev/null || true
            prefix=$(cd "$2" 2>/dev/null && pwd) || prefix=$2 ;;
  *) echo "usage: scripts/setup.sh [--prefix DIR]" >&2; exit 2 ;;
esac

./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DDUNMOREL_BENCHMARKS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build build -j"$(nproc)"
# sudo only when the prefix is not ours to write.
as_root=()
probe=$prefix
while [ ! -e "$probe" ]; do probe=$(dirname "$probe"); done
if [ ! -w "$probe" ] && [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
"${as_root[@]}" cmake --install build

bin=$prefix/bin
data=$prefix/share/dunmorel
# The programs by their plain names when the prefix's bin folder is on PATH.
if [ "$(command -v Dunmorel 2>/dev/null)" = "$bin/Dunmorel" ]; then call=""; else call="$bin/"; fi

# Play in a folder of its own: the simulator keeps control.csv and output.csv in the working
# directory.
mkdir -p run
cp "$data/samples/speech.wav" run/
echo
echo "Playing the sample: run/speech.wav"
status=0
(cd run && "$bin/Dunmorel" speech.wav) || status=$?

rendered=()
if [ "$status" -ne 0 ] && [ "$status" -ne 130 ]; then
  # No sound card (a server, a container) or no usable device: the same sound into files, so
  # the installation can still be heard elsewhere. One with the run folder's settings (neutral
  # unless edited), one with a moderate age-related loss.
  echo
  echo "No sound could be played here (status $status): rendering the sample to files instead."
  # Their "using the installed gain tables" lines were shown above already.
  (cd run && "$bin/dunmorel-render" --no-log speech.wav speech-as-set.wav </dev/null >/dev/null &&
   "$bin/dunmorel-render" --no-log --preset moderate-presbycusis speech.wav \
     speech-moderate-presbycusis.wav </dev/null >/dev/null)
  rendered=("$root/run/speech-as-set.wav" "$root/run/speech-moderate-presbycusis.wav")
fi

programs=$(grep "^$bin/" build/install_manifest.txt | xargs -n1 basename | tr '\n' ' ')
man_dir=$(grep -m1 '/man1/' build/install_manifest.txt | xargs -r dirname)
echo
echo "Dunmorel is installed:"
echo "  programs      $bin: $programs"
echo "  data          $data: the gain tables, presets/ (control files of"
echo "                common audiograms), samples/speech.wav"
[ -n "$man_dir" ] && echo "  man pages     $man_dir (man Dunmorel)"
echo "  file list     build/install_manifest.txt"
if [ "${#rendered[@]}" -gt 0 ]; then
  echo "No output device: the sample was rendered instead, 32000 Hz mono 16-bit WAV, to"
  for f in "${rendered[@]}"; do echo "                $f"; done
  echo "                (the first with run/control.csv, the second with moderate presbycusis)"
elif [ "$status" -eq 130 ]; then
  echo "The sample was interrupted."
else
  echo "The sample played from run/ (its control.csv and output.csv are there)."
fi
echo "To play:        cd run && ${call}Dunmorel speech.wav   (edit control.csv while it plays)"
echo "A hearing loss: cp $data/presets/moderate-presbycusis.control.csv run/control.csv"
echo "To a file:      cd run && ${call}dunmorel-render speech.wav out.wav"
echo "A microphone:   cd run && ${call}dunmorel-live   (Ctrl-C stops)"
echo "Help:           ${call}Dunmorel --help; README.md"
echo "Tests:          ./scripts/test.sh   (builds in build/ with the tests and runs them all)"
[ -z "$call" ] || echo "Note:           $bin is not on PATH"
exit 0
