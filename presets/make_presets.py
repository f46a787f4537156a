#!/usr/bin/python3
"""Writes the example control files of this folder: common audiogram shapes, turned into
control files by tools/dunmorel-audiogram (audiometric frequencies in Hz : loss in dB HL)."""
import os
import subprocess
import sys

# name: (switches, audiogram points, description)
SHAPES = {
    "normal": ([], ["125:0", "8000:0"], "normal hearing: the processor's neutral setting"),
    "mild-presbycusis": (["--lr"], ["125:10", "1000:15", "2000:25", "4000:35", "8000:45"],
                         "age-related loss, mild, sloping towards high frequencies"),
    "moderate-presbycusis": (["--lr", "--rfs"], ["125:20", "1000:30", "2000:40", "4000:50", "8000:57"],
                             "age-related loss, moderate, with recruitment and wider filters"),
    "noise-notch": (["--lr"], ["125:5", "2000:10", "3000:35", "4000:50", "6000:35", "8000:15"],
                    "noise-induced loss: the notch around 4 kHz"),
    "severe-flat": (["--lr", "--rfs"], ["125:55", "8000:57"], "severe loss at every frequency"),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    tool = os.path.join(here, "..", "tools", "dunmorel-audiogram")
    for name, (switches, points, _) in SHAPES.items():
        text = subprocess.run([sys.executable, tool, *switches, *points], check=True,
                              capture_output=True, text=True).stdout
        with open(os.path.join(here, name + ".control.csv"), "w") as out:
            out.write(text)


if __name__ == "__main__":
    main()
