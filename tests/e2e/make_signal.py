#!/usr/bin/python3
"""Writes a 16-bit mono 32000 Hz WAV test signal: a logarithmic chirp from 100 Hz to 8000 Hz
with a little noise, loud enough that the queue's gain of 4 saturates its peaks. Every sample
differs from its neighbours and the first is not zero, so a playback that drops, repeats or
shifts anything cannot match by chance. With 2 channels (two ears) the right channel holds the
chirp downwards with noise of its own, so a swap of the channels cannot match either.

usage: make_signal.py out.wav frames [channels]
"""
import sys
import wave

import numpy as np

RATE = 32000


def make(frames, down=False, seed=20240611):
    t = np.arange(frames) / RATE
    duration = max(frames / RATE, 1.0 / RATE)
    f0, f1 = (8000.0, 100.0) if down else (100.0, 8000.0)
    k = np.log(f1 / f0) / duration
    phase = 2.0 * np.pi * f0 * (np.exp(k * t) - 1.0) / k
    rng = np.random.default_rng(seed)
    signal = 7000.0 * np.sin(phase + 0.5) + rng.uniform(-2000.0, 2000.0, frames)
    samples = np.clip(np.round(signal), -32768, 32767).astype('<i2')
    if frames > 0 and samples[0] == 0:
        samples[0] = 1000
    return samples


def main():
    if len(sys.argv) not in (3, 4):
        print("usage: make_signal.py out.wav frames [channels]")
        return 2
    path, frames = sys.argv[1], int(sys.argv[2])
    channels = int(sys.argv[3]) if len(sys.argv) == 4 else 1
    samples = make(frames)
    if channels == 2:
        samples = np.stack([samples, make(frames, down=True, seed=7)], axis=1).reshape(-1)
    with wave.open(path, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(samples.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
