#!/usr/bin/python3
"""Checks tools/dunmorel-audiogram: values worked out by hand, the limits, and bad input.
usage: test_audiogram.py PATH-OF-THE-TOOL"""
import subprocess
import sys

TOOL = sys.argv[1]
failures = []


def run(*args):
    p = subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def losses(text):
    lines = text.splitlines()
    return lines[0], lines[1], {l.split(" Hz = ")[0]: int(l.split(" = ")[1]) for l in lines[2:]}


def check(name, cond):
    if not cond:
        failures.append(name)


# 333 Hz lies between 250 Hz (10 dB) and 500 Hz (15 dB): t = ln(333.24/250)/ln 2 = 0.415, so
# 12.07 dB -> 12. 1029 Hz between 1000 (20) and 2000 (40): t = 0.0412 -> 20.8 -> 21. Flat below
# the lowest point and capped at 57 above.
rc, out, err = run("--lr", "250:10", "500:15", "1000:20", "2000:40", "4000:55", "8000:60")
lr, rfs, hl = losses(out)
check("exit status", rc == 0)
check("LR line", lr == "LR = 1")
check("RFS line", rfs == "RFS = 0")
check("25 channels labelled 100..8000 Hz", len(hl) == 25 and "100" in hl and "8000" in hl)
check("flat below the lowest point", hl["100"] == 10 and hl["201"] == 10)
check("log interpolation at 333 Hz", hl["333"] == 12)
check("log interpolation at 1029 Hz", hl["1029"] == 21)
check("capped at 57", hl["8000"] == 57 and hl["6063"] == 57)
check("cap is reported", "57" in err)

# Order of the points does not matter; --rfs; negative thresholds read as 0.
rc, out, _ = run("--rfs", "4000:-10", "125:30")
lr, rfs, hl = losses(out)
check("unordered points", rc == 0 and hl["100"] == 30 and hl["8000"] == 0)
check("switches", lr == "LR = 0" and rfs == "RFS = 1")

for bad in (["1000"], ["x:10"], ["0:10"], ["1000:nan"], ["1000:5", "1000:9"], []):
    rc, out, err = run(*bad)
    check(f"bad input {bad} refused", rc == 2 and out == "" and err.count("\n") == 1)

if failures:
    print("FAILED: " + "; ".join(failures))
    sys.exit(1)
print("dunmorel-audiogram: all checks passed")
