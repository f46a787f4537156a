#!/usr/bin/env python3
"""The player's status line. With stderr on a terminal (a pseudo-terminal here), one line is
rewritten in place while the sound plays: position and length, the output level, the settings
in force and the underruns; it is cleared before the program ends. With stderr not a terminal,
nothing of it is printed.

The level shown is checked against an independent measurement: the RMS of the loudest block of
output.csv after the playback volume of 4. The settings against the control file written here.

usage: status_line.py PLAYER      exit status 0 pass, 1 fail
"""
import math
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

TIMEOUT = 60
SECONDS = 2.0
STATUS = re.compile(rb"\r(\d+):(\d\d\.\d) / (\d+):(\d\d\.\d)  out (-?\d+) dBFS  (LR \d RFS \d [^\x1b]*)  underruns (\d+)\x1b\[K")


def write_input(path):
    frames = int(SECONDS * 32000)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(32000)
        w.writeframes(b"".join(struct.pack("<h", int(2000 * math.sin(2 * math.pi * 1000 * n / 32000)))
                               for n in range(frames)))


def run(player, work, conf, on_terminal):
    env = dict(os.environ, ALSA_CONFIG_PATH=conf, DUNMOREL_DEVICE="", DUNMOREL_VERBOSE="", TERM="xterm")
    master = slave = None
    if on_terminal:
        master, slave = pty.openpty()
    proc = subprocess.Popen([player, "in.wav"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave if on_terminal else subprocess.PIPE,
                            start_new_session=True)
    err = b""
    try:
        if on_terminal:
            os.close(slave)
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.5)
                if not ready:
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the program closed its end
                    break
                if not chunk:
                    break
                err += chunk
            proc.wait(timeout=5)
        else:
            _, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pass
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()
            err += b"\n(killed: did not finish)"
        if master is not None:
            os.close(master)
    return proc.returncode, err


def loudest_block_db(log):
    values = [int(v) for v in open(log).read().split(",") if v.strip()]
    best = 0.0
    for start in range(0, len(values) - 2047, 2048):
        block = [max(-32768, min(32767, 4 * v)) for v in values[start:start + 2048]]
        best = max(best, math.sqrt(sum(x * x for x in block) / len(block)))
    return 20 * math.log10(best / 32768)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    player = os.path.abspath(sys.argv[1])
    base = tempfile.mkdtemp(prefix="dunmorel-status-")
    faults = []
    try:
        work = os.path.join(base, "work")
        os.mkdir(work)
        write_input(os.path.join(work, "in.wav"))
        losses = list(range(10, 35))  # 10..34 dB: mean 22
        with open(os.path.join(work, "control.csv"), "w") as f:
            f.write("LR = 1\nRFS = 1\n" + "".join(f"ch = {v}\n" for v in losses))
        conf = os.path.join(base, "alsa.conf")
        with open(conf, "w") as f:
            f.write(f'pcm.cap {{ type file slave.pcm {{ type null }} file "{base}/capture.raw" format "raw" }}\n'
                    'pcm.!default { type plug slave { pcm "cap" format S16_LE rate 32000 channels 1 } }\n')

        status, err = run(player, work, conf, on_terminal=True)
        if status != 0:
            faults.append(f"on a terminal: exit status {status}: {err[-300:]!r}")
        lines = STATUS.findall(err)
        if len(lines) < 3:
            faults.append(f"on a terminal: {len(lines)} status lines: {err[-300:]!r}")
        else:
            positions = [int(m) * 60 + float(s) for m, s, *_ in lines]
            lengths = {int(m) * 60 + float(s) for _, _, m, s, *_ in lines}
            if lengths != {SECONDS}:
                faults.append(f"lengths shown {sorted(lengths)}, expected {SECONDS}")
            if positions != sorted(positions) or positions[-1] < SECONDS - 0.25:
                faults.append(f"positions shown {positions}: not rising to the end")
            settings = {l[5].decode() for l in lines}
            if settings != {"LR 1 RFS 1 loss 10-34 dB (mean 22)"}:
                faults.append(f"settings shown {sorted(settings)}")
            loudest = max(int(l[4]) for l in lines)
            measured = loudest_block_db(os.path.join(work, "output.csv"))
            if abs(loudest - measured) > 1.0:
                faults.append(f"loudest level shown {loudest} dBFS, output.csv gives {measured:.1f}")
            if any(int(l[6]) != 0 for l in lines):
                faults.append("underruns shown on an unpaced device")
            # Cleared before the end, so the shell's prompt or a later line starts on a clean line.
            last = err.rfind(b"underruns")
            if b"\r\x1b[K" not in err[last:]:
                faults.append(f"the status line is not cleared at the end: {err[last:]!r}")

        status, err = run(player, work, conf, on_terminal=False)
        if status != 0:
            faults.append(f"not on a terminal: exit status {status}")
        if b"underruns" in err or b"\x1b[K" in err or b"\r" in err:
            faults.append(f"not on a terminal, a status line was printed: {err[:300]!r}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    for f in faults:
        print("FAIL:", f)
    if not faults:
        print("ok: status line on a terminal, none elsewhere")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
