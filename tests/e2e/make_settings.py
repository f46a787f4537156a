#!/usr/bin/python3
"""Writes a non-neutral set of settings into a folder: control.csv with loudness recruitment
and reduced frequency selectivity on and a sloping high-frequency loss (0 dB in the three
lowest channels, up to 55 dB at 8000 Hz), and gain tables that differ from 1 and from each
other, varying with both the hearing-loss row and the level column. Values are written with
17 significant digits, so they do not read back as round numbers.

usage: make_settings.py FOLDER
"""
import math
import os
import sys

CHANNELS = 25
ROWS = 58
LEVELS = 121


def centre_frequencies():
    # Labels only: the reader of control.csv goes by line position, not by the label.
    e = lambda f: 21.4 * math.log10(0.00437 * f + 1.0)
    lo, hi = e(100.0), e(8000.0)
    step = (hi - lo) / (CHANNELS - 1)
    return [(10.0 ** ((i * step + lo) / 21.4) - 1.0) / 0.00437 for i in range(CHANNELS)]


def losses():
    return [0 if i < 3 else round((i - 2) * 2.5) for i in range(CHANNELS)]


def gain_large(row, level):
    # Up to +-10 dB: more gain at high levels for large losses, less at low levels.
    return 10.0 ** ((level - 60) / 60.0 * row / 57.0 * 10.0 / 20.0)


def gain_small(row, level):
    return (1.0 - 0.004 * row) * (0.75 + 0.5 * level / 120.0)


def write_table(path, gain):
    with open(path, "w") as f:
        for r in range(ROWS):
            f.write(",".join(f"{gain(r, c):.17g}" for c in range(LEVELS)) + "\n")


def main():
    if len(sys.argv) != 2:
        print("usage: make_settings.py FOLDER")
        return 2
    folder = sys.argv[1]
    with open(os.path.join(folder, "control.csv"), "w") as f:
        f.write("LR = 1\nRFS = 1\n")
        for fc, hl in zip(centre_frequencies(), losses()):
            f.write(f"{int(fc)} Hz = {hl}\n")
    write_table(os.path.join(folder, "gainLarge.csv"), gain_large)
    write_table(os.path.join(folder, "gainSmall.csv"), gain_small)
    return 0


if __name__ == "__main__":
    sys.exit(main())
