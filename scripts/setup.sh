#!/usr/bin/env bash
# New machine to first sound: installs the packages, builds, installs the programs and their
# default data under /usr/local, and plays the bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DDUNMOREL_BENCHMARKS=OFF
cmake --build build -j"$(nproc)"
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
"${as_root[@]}" cmake --install build
# Play in a folder of its own: the simulator keeps control.csv and output.csv in the working
# directory.
mkdir -p run
cp samples/speech.wav run/
cd run
Dunmorel speech.wav
