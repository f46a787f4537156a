#!/usr/bin/python3
"""Checks the dunmorel-audiogram program: its messages and exit statuses, the per-ear files,
and writes that fail. The interpolation itself is checked in tests/audiogram.
usage: test_audiogram.py PATH-OF-THE-PROGRAM"""
import os
import stat
import subprocess
import sys
import tempfile

TOOL = os.path.abspath(sys.argv[1])
failures = []


def run(args, cwd=None, stdout=subprocess.PIPE):
    p = subprocess.run([TOOL, *args], cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                       text=True, timeout=20)
    return p.returncode, p.stdout or "", p.stderr


def check(name, cond):
    if not cond:
        failures.append(name)


def one_line(err, *words):
    return (err.count("\n") == 1 and err.startswith("dunmorel-audiogram: ")
            and all(w in err for w in words))


# (arguments, status, words of the one error line; None: no error line, a control file on stdout)
CASES = [
    (["1000:20"], 0, None),
    (["--no-lr", "--no-rfs", "1000:20"], 0, None),
    ([], 2, ["no audiogram points"]),
    (["1000"], 2, ["'1000'", "FREQ:DB"]),
    (["x:10"], 2, ["'x:10'", "frequency"]),
    (["0:10"], 2, ["above 0 Hz"]),
    (["1000:nan"], 2, ["threshold"]),
    (["1000:1e400"], 2, ["'1000:1e400'", "threshold"]),
    (["1e400:10"], 2, ["frequency"]),
    (["1000:5", "1000:9"], 2, ["1000 Hz", "twice"]),
    (["--ear", "middle", "1000:5"], 2, ["--ear"]),
    (["--bogus", "1000:5"], 2, ["--bogus"]),
]
for args, status, words in CASES:
    rc, out, err = run(args)
    check(f"{args}: status {rc}, wanted {status}", rc == status)
    if words is None:
        check(f"{args}: a control file", out.count("\n") == 27 and err == "")
    else:
        check(f"{args}: nothing on stdout", out == "")
        check(f"{args}: one line naming {words}, got {err!r}", one_line(err, *words))

# Switches: on by default (a sensorineural loss has both), off one by one.
for args, lines in ((["1000:20"], "LR = 1\nRFS = 1\n"), (["--no-lr", "1000:20"], "LR = 0\nRFS = 1\n"),
                    (["--no-rfs", "1000:20"], "LR = 1\nRFS = 0\n"), (["--lr", "1000:20"], "LR = 1\nRFS = 1\n")):
    check(f"{args}: switches", run(args)[1].startswith(lines))

# Extremes: no crash, a full file, a note that the cap applies.
rc, out, err = run(["1000:1e308", "2000:-1e308"])
check("extreme thresholds", rc == 0 and "100 Hz = 57\n" in out and "8000 Hz = 0\n" in out)
check("the cap is noted", one_line(err, "57 dB"))
rc, out, err = run(["1000:20", repr(1000.0000000000001) + ":40"])
check("points one ulp apart", rc == 0 and out.count("\n") == 27)

# --help and --version on stdout, status 0; the help says where the channels act.
rc, out, err = run(["--help"])
check("--help", rc == 0 and err == "" and "Usage:" in out and "3978 Hz acts at" in out and "--ear" in out)
rc, out, err = run(["--version"])
check("--version", rc == 0 and out.startswith("dunmorel-audiogram ") and err == "")

# stdout full, closed, or a pipe closed early: one line, status 1.
with open("/dev/full", "w") as full:
    rc, _, err = run(["1000:20"], stdout=full)
check(f"stdout full: {rc} {err!r}", rc == 1 and one_line(err, "standard output"))
p = subprocess.run([TOOL, "1000:20"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                   timeout=20, preexec_fn=lambda: os.close(1))
check(f"stdout closed: {p.returncode} {p.stderr!r}", p.returncode == 1 and one_line(p.stderr, "standard output"))
r, w = os.pipe()
os.close(r)
p = subprocess.run([TOOL, "1000:20"], stdout=w, stderr=subprocess.PIPE, text=True, timeout=20)
os.close(w)
check(f"stdout pipe closed: {p.returncode} {p.stderr!r}", p.returncode == 1 and one_line(p.stderr, "standard output"))

# --ear writes that ear's file in the working directory, replacing it whole, keeping its mode.
with tempfile.TemporaryDirectory() as folder:
    rc, out, err = run(["--ear", "left", "1000:20"], cwd=folder)
    expected = run(["1000:20"])[1]
    path = os.path.join(folder, "control.left.csv")
    check("--ear left", rc == 0 and out == "" and err == "" and open(path).read() == expected)
    os.chmod(path, 0o600)
    rc, _, _ = run(["--ear", "left", "--no-rfs", "4000:50"], cwd=folder)
    check("--ear left again", rc == 0 and open(path).read() == run(["--no-rfs", "4000:50"])[1])
    check("mode kept", stat.S_IMODE(os.stat(path).st_mode) == 0o600)
    check("only that file", sorted(os.listdir(folder)) == ["control.left.csv"])
    os.mkdir(os.path.join(folder, "control.right.csv"))
    rc, _, err = run(["--ear", "right", "1000:20"], cwd=folder)
    check(f"--ear right onto a folder: {rc} {err!r}", rc == 1 and one_line(err, "control.right.csv"))
    check("folder untouched", os.path.isdir(os.path.join(folder, "control.right.csv")) and
          len(os.listdir(folder)) == 2)

if failures:
    print("FAILED: " + "; ".join(failures))
    sys.exit(1)
print("dunmorel-audiogram: all checks passed")
