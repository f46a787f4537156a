#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  libsndfile1-dev libsoxr-dev portaudio19-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the core built for 64-bit ARM and tested in the emulator (scripts/cross-check.sh), with
  # googletest built from its sources for that CPU
  g++-aarch64-linux-gnu qemu-user googletest
  # dunmorel-audiogram and dunmorel-panel: command lines, the local web server, JSON
  libcli11-dev libcpp-httplib-dev nlohmann-json3-dev
  # real-audio tests: ALSA's file/null and pulse plugins, a PulseAudio null sink
  alsa-utils libasound2-plugins pulseaudio pulseaudio-utils
  # the control page's browser test (node and npm come with the machine)
  chromium
  # the figures in docs/ and the golden-file tools; the bound of the gain tables
  # (scripts/gain-bound.sh: its linear programmes)
  python3-numpy python3-matplotlib python3-scipy
  # man pages made from each program's --help, and `man -l` to check them
  help2man man-db
  # the Python module and the batch renderer on Dask, and their tests
  python3-dev pybind11-dev python3-pybind11 python3-dask python3-distributed python3-pytest
)
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
