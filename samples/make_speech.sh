#!/usr/bin/env bash
# Makes samples/speech.wav: a few seconds of synthetic speech, 16-bit mono 32000 Hz.
# Needs espeak-ng and sox (Debian packages of the same names); the WAV is committed, so users
# need neither.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-gb -s 150 -w "$tmp/raw.wav" \
  "The north wind and the sun were disputing which was the stronger, when a traveller came along wrapped in a warm cloak."
# Resample to the filterbank's rate, normalise to -3 dBFS peak, and keep a short silence at both
# ends so the first and last words are not cut by the block boundaries.
sox "$tmp/raw.wav" -r 32000 -c 1 -b 16 -e signed-integer speech.wav \
  rate -v 32000 norm -3 pad 0.1 0.2
soxi speech.wav
