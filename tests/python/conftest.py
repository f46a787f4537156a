"""Shared pieces of the Python tests: sound files made here, the renderer program, its settings."""
import os
import subprocess
import wave

import numpy as np
import pytest

RENDER = os.environ.get("DUNMOREL_RENDER_BIN", "dunmorel-render")


def write_wav(path, samples, rate=32000):
    samples = np.asarray(samples, dtype=np.int16)
    with wave.open(os.fspath(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.astype("<i2").tobytes())


def read_wav(path):
    with wave.open(os.fspath(path), "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2 and w.getframerate() == 32000
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int16)


def speechlike(n, seed):
    """Noise bursts under a slow envelope, so the level moves through the model's range."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 32000.0
    env = 0.1 + 0.9 * (0.5 + 0.5 * np.sin(2 * np.pi * (2.0 + seed % 3) * t))
    return np.clip(rng.standard_normal(n) * 5000.0 * env, -32768, 32767).astype(np.int16)


def control_text(lr, rfs, losses):
    lines = [f"LR = {lr}", f"RFS = {rfs}"] + [f"ch{i} = {v}" for i, v in enumerate(losses)]
    return "\n".join(lines) + "\n"


SETTINGS = {
    "neutral": (0, 0, [0] * 25),
    "recruitment_sloping": (1, 0, [min(57, 2 * i) for i in range(25)]),
    "wide_filters_flat": (0, 1, [35] * 25),
    "both_notch": (1, 1, [10] * 15 + [45, 55, 57, 50, 30, 20, 20, 20, 20, 20]),
}


def render_program(workdir, in_path, out_path, control=None, extra=()):
    """dunmorel-render in `workdir`, with `control` written as its control.csv."""
    if control is not None:
        (workdir / "control.csv").write_text(control)
    return subprocess.run([RENDER, "--no-log", *extra, os.fspath(in_path), os.fspath(out_path)],
                          cwd=workdir, capture_output=True, text=True, timeout=120)


@pytest.fixture
def work(tmp_path):
    return tmp_path
