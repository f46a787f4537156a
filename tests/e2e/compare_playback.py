#!/usr/bin/python3
"""Checks a capture of what was played against what the program says it played.

The program logs every processed block to output.csv ("%d, " per sample). Blocks 0..nFull-1,
nFull = floor(frames / 2048), are the ones queued for playback; later blocks are repeats of the
final short block, which is not played. What must reach the device is those samples times the
queue's volume of 4, saturated to 16 bits. With --wav, the expected playback is instead the
samples of a rendered WAV file (dunmorel-render's OUT.wav, already scaled and saturated), which
must hold exactly those nFull blocks. The capture may begin and end with silence, but must hold
every expected sample, in order, unchanged, with nothing in between and nothing after.

With --channels 2 (two ears) output.csv, the WAV file and the capture hold interleaved stereo
frames, and every frame, both channels, must arrive in place.

usage: compare_playback.py [--min-rms R] [--channels N] output.csv frames capture.raw [...]
       compare_playback.py [--min-rms R] [--channels N] --wav OUT.wav frames capture.raw [...]
Exit status: 0 match, 1 mismatch (one line says what), 77 nothing to compare (the expected
playback is silent, so it cannot be aligned, or its RMS is below R, so the run shows little).
"""
import sys
import wave

import numpy as np

BLOCK = 2048
VOLUME = 4


def read_log(path):
    with open(path) as f:
        text = f.read()
    fields = [x.strip() for x in text.split(",")]
    if fields and fields[-1] == "":
        fields.pop()
    return np.array([int(x) for x in fields], dtype=np.int64)


def read_wav(path, channels):
    """The samples of a 32000 Hz 16-bit WAV file of `channels`, or a reason why they cannot be
    used."""
    try:
        with wave.open(path, "rb") as w:
            shape = (w.getframerate(), w.getnchannels(), w.getsampwidth())
            if shape != (32000, channels, 2):
                return None, (f"{path} is {shape[0]} Hz, {shape[1]} channels, {8 * shape[2]}-bit; "
                              f"expected 32000 Hz {channels} channels 16-bit")
            data = w.readframes(w.getnframes())
    except (OSError, EOFError, wave.Error) as e:
        return None, f"cannot read {path}: {e}"
    return np.frombuffer(data, dtype="<i2").astype(np.int64), None


def first_nonzero(a):
    idx = np.flatnonzero(a)
    return int(idx[0]) if idx.size else None


def main():
    args = sys.argv[1:]
    wav_path = None
    min_rms = 0.0
    channels = 1
    while len(args) >= 2 and args[0] in ("--wav", "--min-rms", "--channels"):
        if args[0] == "--wav":
            wav_path = args[1]
        elif args[0] == "--channels":
            channels = int(args[1])
        else:
            min_rms = float(args[1])
        args = args[2:]
    log_path = None
    if wav_path is None and args:
        log_path, args = args[0], args[1:]
    if (wav_path is None and log_path is None) or len(args) < 2:
        print("usage: compare_playback.py [--min-rms R] (--wav OUT.wav | output.csv) frames "
              "capture.raw [more captures]")
        return 2
    frames = int(args[0])
    parts = [np.fromfile(p, dtype="<i2").astype(np.int64) for p in args[1:]]
    capture = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)

    n_full = frames // BLOCK
    played = n_full * BLOCK * channels  # samples
    if wav_path:
        expected, reason = read_wav(wav_path, channels)
        if expected is None:
            print(f"FAIL: {reason}")
            return 1
        if expected.size != played:
            print(f"FAIL: {wav_path} holds {expected.size} frames; the {n_full} full blocks of a "
                  f"{frames}-frame file are {played}")
            return 1
    else:
        log = read_log(log_path)
        if log.size < played:
            print(f"FAIL: output.csv holds {log.size} samples, fewer than the {played} of the "
                  f"{n_full} blocks played")
            return 1
        expected = np.clip(log[:played] * VOLUME, -32768, 32767)

    if played == 0:
        if np.any(capture):
            print(f"FAIL: nothing should have been played, but the capture holds "
                  f"{np.count_nonzero(capture)} non-zero samples")
            return 1
        print(f"ok: nothing played, as expected ({capture.size} silent samples captured)")
        return 0

    e0 = first_nonzero(expected)
    if e0 is None:
        print(f"SKIP: the expected playback ({n_full} blocks) is all zero: nothing to align")
        return 77
    rms = float(np.sqrt(np.mean(expected.astype(np.float64) ** 2)))
    if rms < min_rms:
        print(f"SKIP: the expected playback ({n_full} blocks) is all but silent: RMS {rms:.3g}, "
              f"below {min_rms:g}")
        return 77
    c0 = first_nonzero(capture)
    if c0 is None:
        print(f"FAIL: the capture ({capture.size} samples) is silent; expected {played} samples")
        return 1
    offset = c0 - e0
    if offset % channels != 0:
        print(f"FAIL: the capture's first sound is {offset % channels} samples off a frame: "
              f"the channels are swapped or shifted")
        return 1
    if offset < 0:
        print(f"FAIL: the capture starts with a sound {-offset} samples before the expected "
              f"playback could begin")
        return 1

    got = capture[offset:offset + played]
    if got.size < played:
        print(f"FAIL: the capture ends {played - got.size} samples before the end of the "
              f"{played} played samples (the last block is cut off)")
        return 1
    diff = np.flatnonzero(got != expected)
    if diff.size:
        i = int(diff[0])
        if not np.any(got[i:]):
            print(f"FAIL: the last {played - i} of {played} played samples are missing "
                  f"(silence from sample {i}, block {i // (BLOCK * channels)}): the end was cut off")
        elif got[i] == 0:
            print(f"FAIL: silence at played sample {i} (block {i // (BLOCK * channels)}) where {int(expected[i])} "
                  f"was expected: a gap in the playback; {diff.size} of {played} samples differ")
        else:
            print(f"FAIL: played sample {i} (block {i // (BLOCK * channels)}) is {int(got[i])}, expected "
                  f"{int(expected[i])}; {diff.size} of {played} samples differ")
        return 1
    tail = capture[offset + played:]
    extra = first_nonzero(tail)
    if extra is not None:
        print(f"FAIL: {np.count_nonzero(tail)} non-zero samples after the end of the played "
              f"blocks, the first {extra} samples after it")
        return 1
    saturated = int(np.count_nonzero((expected == 32767) | (expected == -32768)))
    print(f"ok: {played} samples ({n_full} blocks, {saturated} at full scale) played exactly; "
          f"{offset} leading and {tail.size} trailing silent samples")
    return 0


if __name__ == "__main__":
    sys.exit(main())
