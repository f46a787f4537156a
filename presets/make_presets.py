#!/usr/bin/python3
"""Writes the example control files of this folder: common audiogram shapes, as hearing losses
in dB at the 25 channel frequencies, interpolated linearly over log frequency between the
audiometric frequencies of each shape."""
import math
import os

LABELS = [100, 147, 201, 262, 333, 414, 506, 612, 732, 871, 1029, 1209, 1416, 1652, 1922, 2231,
          2584, 2988, 3450, 3978, 4582, 5273, 6063, 6966, 8000]

# name: (LR, RFS, [(Hz, dB HL), ...], description)
SHAPES = {
    "normal": (0, 0, [(125, 0), (8000, 0)], "normal hearing: the processor's neutral setting"),
    "mild-presbycusis": (1, 0, [(125, 10), (1000, 15), (2000, 25), (4000, 35), (8000, 45)],
                         "age-related loss, mild, sloping towards high frequencies"),
    "moderate-presbycusis": (1, 1, [(125, 20), (1000, 30), (2000, 40), (4000, 50), (8000, 57)],
                             "age-related loss, moderate, with recruitment and wider filters"),
    "noise-notch": (1, 0, [(125, 5), (2000, 10), (3000, 35), (4000, 50), (6000, 35), (8000, 15)],
                    "noise-induced loss: the notch around 4 kHz"),
    "severe-flat": (1, 1, [(125, 55), (8000, 57)], "severe loss at every frequency"),
}


def loss_at(points, f):
    if f <= points[0][0]:
        return points[0][1]
    for (f0, l0), (f1, l1) in zip(points, points[1:]):
        if f <= f1:
            t = (math.log(f) - math.log(f0)) / (math.log(f1) - math.log(f0))
            return l0 + t * (l1 - l0)
    return points[-1][1]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (lr, rfs, points, _) in SHAPES.items():
        with open(os.path.join(here, name + ".control.csv"), "w") as out:
            out.write(f"LR = {lr}\nRFS = {rfs}\n")
            for label in LABELS:
                out.write(f"{label} Hz = {min(57, round(loss_at(points, label)))}\n")


if __name__ == "__main__":
    main()
