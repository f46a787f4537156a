"""Dunmorel: the hearing-loss simulator in Python.

The same processor and block order as the programs, so results equal dunmorel-render's bit for
bit:

    import numpy as np, dunmorel
    sim = dunmorel.Simulator(control="control.csv")          # or a mapping, or None (neutral)
    y = sim.process(x[:5000]); y2 = sim.process(x[5000:], last=True)
    # np.concatenate([y, y2]) == dunmorel.process(x, control="control.csv")

Signals are 1-D int16 arrays of mono samples at 32000 Hz. Settings (`control`): None for the
neutral settings, the path of a control file (read once), or a mapping
{"LR": 0|1, "RFS": 0|1, "HL": [25 losses in dB]} or {"audiogram": "250:10 1000:30 4000:55"}
(read as dunmorel-audiogram reads it: LR and RFS on unless the mapping sets them).

full_scale_db (Simulator, process, render): the level in dB SPL at which a full-scale sine of the
signal is heard, 40 to 140, as dunmorel-render --full-scale-db. None (the default) is the model's
own scale, 87.3 dB SPL, with no scaling at all.

threads (Simulator, process, render): threads that share every block, 1 to 14, as
dunmorel-render --threads; the output is the same bit for bit. 1 (the default) for a batch of
files, one per worker; more for one long signal.
"""

import os as _os

import numpy as _np

from . import _dunmorel
from ._paths import DATA_DIR as _BUILT_DATA_DIR

SAMPLE_RATE = _dunmorel.SAMPLE_RATE      # Hz
BLOCK_FRAMES = _dunmorel.BLOCK_FRAMES    # samples per processed block
DELAY_FRAMES = _dunmorel.DELAY_FRAMES    # the processing delay that the aligned output removes

__all__ = ["Simulator", "process", "render", "channel_losses", "channel_frequencies",
           "data_dir", "SAMPLE_RATE", "BLOCK_FRAMES", "DELAY_FRAMES", "DunmorelError"]


class DunmorelError(RuntimeError):
    """A render or a setting failed; the message is the programs' own text."""


def data_dir():
    """The folder of the default gain tables and presets (DUNMOREL_DATA_DIR overrides it)."""
    return _os.environ.get("DUNMOREL_DATA_DIR") or _BUILT_DATA_DIR


class Simulator:
    """One simulated listener: the filterbank and its state, carried from call to call.

    order="aligned" (the default, as dunmorel-render): the output is the processed sound of every
    input sample, aligned with the input; `process` returns the samples that are complete so far
    (they lag the input by up to a block plus DELAY_FRAMES), and `process(x, last=True)` (or
    `flush()`) returns the rest, so the outputs of all calls together are exactly as long as the
    input. order="as_played": the player's stream (dunmorel-render --as-played), whole blocks only.
    """

    def __init__(self, control=None, gain_large=None, gain_small=None, order="aligned",
                 full_scale_db=None, threads=1):
        self._sim = _dunmorel.Simulator(control, gain_large, gain_small, order, data_dir(),
                                        full_scale_db, threads)

    def process(self, x, last=False):
        """Processes `x` (1-D int16, any length, may be empty); returns the completed output."""
        a = _np.asarray(x)
        if a.dtype != _np.int16:
            raise TypeError(f"process takes int16 samples, got {a.dtype}")
        return self._sim.process(a, last)

    def flush(self):
        """Ends the input: returns the remaining output. The simulator takes no more samples."""
        return self._sim.process(_np.zeros(0, dtype=_np.int16), True)

    def set_control(self, control):
        """New settings, in force from the next block processed (as an edit of control.csv)."""
        self._sim.set_control(control)

    @property
    def settings(self):
        """The settings in force: {"LR": int, "RFS": int, "HL": [25 ints]}."""
        return self._sim.settings

    @property
    def frames_in(self):
        return self._sim.frames_in

    @property
    def frames_out(self):
        return self._sim.frames_out

    @property
    def input_clipped(self):
        """Samples processed so far that the full-scale gain pushed beyond 16 bits (saturated)."""
        return self._sim.input_clipped


def process(x, control=None, gain_large=None, gain_small=None, order="aligned", full_scale_db=None,
            threads=1):
    """A whole signal in one call: equal to dunmorel-render of the same samples."""
    return Simulator(control, gain_large, gain_small, order, full_scale_db,
                     threads).process(x, last=True)


def channel_losses(audiogram):
    """The 25 channel losses (dB) of an audiogram text "FREQ:DB ...", as dunmorel-audiogram gives."""
    return _dunmorel.channel_losses(audiogram)


def channel_frequencies():
    """(nominal Hz, acting Hz) of the 25 channels: where each one's loss is heard most."""
    return _dunmorel.channel_frequencies()


def render(in_path, out_path, control=None, log=False, gain_large=None, gain_small=None,
           as_played=False, full_scale_db=None, threads=1):
    """dunmorel-render in one call: any input format it reads, the output format from the
    extension. Raises DunmorelError with the renderer's message when it fails."""
    status, message = _dunmorel.render(_os.fspath(in_path), _os.fspath(out_path), control, log,
                                       gain_large, gain_small, as_played, data_dir(),
                                       full_scale_db, threads)
    if status != 0:
        raise DunmorelError(message.strip() or f"dunmorel-render failed with status {status}")
