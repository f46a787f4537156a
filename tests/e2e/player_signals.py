#!/usr/bin/env python3
"""The player stopped by a signal while it plays: SIGHUP (its terminal closed), SIGPIPE (the
reader of its output went away) and SIGTERM all end it as Ctrl-C does. Each run must end within
seconds with status 130, say "Playback interrupted." once, keep its buffered console lines, and
leave an output.csv of whole blocks of whole numbers (the log's tail written, nothing cut in a
number).

usage: player_signals.py PLAYER      exit status 0 pass, 1 fail
"""
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

SECONDS = 120.0  # far longer than the signal takes to come, at any processing speed


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    player = os.path.abspath(sys.argv[1])
    base = tempfile.mkdtemp(prefix="dunmorel-signals-")
    faults = []
    try:
        source = os.path.join(base, "in.wav")
        period = b"".join(struct.pack("<h", int(3000 * math.sin(2 * math.pi * n / 32))) for n in range(32))
        with wave.open(source, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(32000)
            w.writeframes(period * int(SECONDS * 1000))
        conf = os.path.join(base, "alsa.conf")
        with open(conf, "w") as f:
            f.write('pcm.!default { type plug slave { pcm { type null } format S16_LE rate 32000 channels 1 } }\n')
        for sig in (signal.SIGHUP, signal.SIGPIPE, signal.SIGTERM):
            name = signal.Signals(sig).name
            work = os.path.join(base, name)
            os.mkdir(work)
            env = dict(os.environ, ALSA_CONFIG_PATH=conf, DUNMOREL_DEVICE="", DUNMOREL_VERBOSE="")
            proc = subprocess.Popen([player, source], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            try:
                # Signalled once it plays: output.csv has grown past its first blocks.
                log = os.path.join(work, "output.csv")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and proc.poll() is None:
                    if os.path.exists(log) and os.path.getsize(log) > 200000:
                        break
                    time.sleep(0.02)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
                faults.append(f"{name}: did not end within 20 s")
                continue
            console = (out + err).decode("utf-8", "replace")
            if proc.returncode != 130:
                faults.append(f"{name}: exit status {proc.returncode}, expected 130: {console[-300:]!r}")
            if console.count("Playback interrupted.") != 1:
                faults.append(f"{name}: \"Playback interrupted.\" {console.count('Playback interrupted.')} times")
            if "Playing on " not in out.decode("utf-8", "replace"):
                faults.append(f"{name}: the console's buffered lines were lost: {out[-200:]!r}")
            with open(log) as f:
                text = f.read()
            if not re.fullmatch(r"(-?\d+, )*", text):
                faults.append(f"{name}: output.csv ends in the middle of a number: {text[-40:]!r}")
            elif text.count(",") % 2048 != 0 or text.count(",") == 0:
                faults.append(f"{name}: output.csv holds {text.count(',')} values, not whole blocks")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    for f in faults:
        print("FAIL:", f)
    if not faults:
        print("ok: SIGHUP, SIGPIPE and SIGTERM end the player cleanly")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
