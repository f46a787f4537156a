#!/usr/bin/python3
"""Checks the dunmorel-panel command line: help and version, and the message and exit status of
each way it can fail to start. Serving itself is checked in tests/panel and tests/browser.
usage: test_panel_cli.py PATH-OF-THE-PROGRAM"""
import os
import signal
import socket
import subprocess
import sys
import tempfile

PANEL = os.path.abspath(sys.argv[1])
failures = []


def check(name, cond):
    if not cond:
        failures.append(name)


def run(args):
    p = subprocess.run([PANEL, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=20)
    return p.returncode, p.stdout, p.stderr


def one_line(err, *words):
    return (err.count("\n") == 1 and err.startswith("dunmorel-panel: ")
            and all(w in err for w in words))


rc, out, err = run(["--help"])
check("--help", rc == 0 and err == "" and out.startswith("Serves a control page") and "--port" in out)
rc, out, err = run(["--version"])
check("--version", rc == 0 and out.startswith("dunmorel-panel ") and err == "")

with tempfile.TemporaryDirectory() as folder:
    plain = os.path.join(folder, "control.csv")
    open(plain, "w").close()
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = str(taken.getsockname()[1])
    # (arguments, status, words of the one error line)
    cases = [
        ([os.path.join(folder, "missing")], 1, ["missing", "No such file"]),
        ([plain], 1, ["control.csv", "not a folder"]),
        (["--port", port, folder], 1, [f"port {port}"]),
        (["--port", "70000", folder], 2, ["--port"]),
        (["--port", "many", folder], 2, ["--port"]),
        (["--bogus"], 2, ["--bogus"]),
        ([folder, folder], 2, []),
    ]
    for args, status, words in cases:
        rc, out, err = run(args)
        shown = [a.replace(folder, "F") for a in args]
        check(f"{shown}: status {rc}, wanted {status}", rc == status)
        check(f"{shown}: nothing on stdout", out == "")
        check(f"{shown}: one line naming {words}: {err!r}", one_line(err, *words))
    taken.close()
    check("nothing written", sorted(os.listdir(folder)) == ["control.csv"])

    # Started in the background (SIGINT ignored there, as a shell does), SIGINT still stops it.
    p = subprocess.Popen([PANEL, "--port", "0", folder], stdout=subprocess.PIPE, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        line = p.stdout.readline()
        check(f"the address line: {line!r}", line.startswith("Control panel: http://127.0.0.1:"))
        p.send_signal(signal.SIGINT)
        check("SIGINT stops it with status 0", p.wait(timeout=10) == 0)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()

if failures:
    print("FAILED: " + "; ".join(failures))
    sys.exit(1)
print("dunmorel-panel: all checks passed")
