#!/usr/bin/python3
"""Writes the example control files of this folder: common audiogram shapes, turned into
control files by dunmorel-audiogram (audiometric frequencies in Hz : loss in dB HL).

    /usr/bin/python3 presets/make_presets.py build/bin/dunmorel-audiogram
"""
import os
import subprocess
import sys

# name: (switches, audiogram points, description)
SHAPES = {
    "normal": (["--no-lr", "--no-rfs"], ["125:0", "8000:0"],
               "normal hearing: the processor's neutral setting"),
    "mild-presbycusis": (["--no-rfs"], ["125:10", "1000:15", "2000:25", "4000:35", "8000:45"],
                         "age-related loss, mild, sloping towards high frequencies"),
    "moderate-presbycusis": ([], ["125:20", "1000:30", "2000:40", "4000:50", "8000:57"],
                             "age-related loss, moderate, with recruitment and wider filters"),
    "noise-notch": (["--no-rfs"], ["125:5", "2000:10", "3000:35", "4000:50", "6000:35", "8000:15"],
                    "noise-induced loss: the notch around 4 kHz"),
    "severe-flat": ([], ["125:55", "8000:57"], "severe loss at every frequency"),
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_presets.py PATH-OF-dunmorel-audiogram")
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (switches, points, _) in SHAPES.items():
        text = subprocess.run([sys.argv[1], *switches, *points], check=True,
                              capture_output=True, text=True).stdout
        with open(os.path.join(here, name + ".control.csv"), "w") as out:
            out.write(text)


if __name__ == "__main__":
    main()
