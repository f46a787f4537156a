#!/usr/bin/python3
"""Checks the dunmorel-render program as a user meets it: its messages and exit statuses, the
output paths it refuses or writes in place, standard output and FIFOs, full disks and signals.
What the rendered samples are is checked in test_render.cpp.
usage: test_render_program.py PATH-OF-THE-PROGRAM PATH-OF-DUNMOREL-AUDIOGRAM"""
import glob
import math
import os
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import wave

TOOL = os.path.abspath(sys.argv[1])
AUDIOGRAM_TOOL = os.path.abspath(sys.argv[2])
PRESETS = os.path.join(os.path.dirname(TOOL), "..", "share", "dunmorel", "presets")
PROGRAM = "dunmorel-render"
failures = []


def check(name, cond):
    if not cond:
        failures.append(name)


def write_wav(path, seconds, rate=32000):
    frames = int(seconds * rate)
    data = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                    for i in range(frames))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data)
    return frames


def run(args, cwd, stdout=subprocess.PIPE, timeout=60):
    p = subprocess.run([TOOL, *args], cwd=cwd, stdout=stdout, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout or b"", p.stderr.decode(errors="replace")


def one_line(err, *words):
    """Exactly one error line, `dunmorel-render: FILE: reason`, holding every word."""
    lines = [l for l in err.splitlines() if l.startswith(PROGRAM + ":")]
    return len(lines) == 1 and lines[0].count(": ") >= 1 and all(w in lines[0] for w in words)


def leftovers(folder):
    return glob.glob(os.path.join(folder, ".dunmorel-*"))


def wav_frames(data):
    """Frames of a canonical 16-bit mono WAV held in bytes, checking that the header's sizes
    match what follows it."""
    if data[:4] != b"RIFF" or data[8:16] != b"WAVEfmt ":
        return None
    riff, = struct.unpack("<I", data[4:8])
    size, = struct.unpack("<I", data[40:44])
    if riff != len(data) - 8 or size != len(data) - 44:
        return None
    return size // 2


with tempfile.TemporaryDirectory() as top:
    w = os.path.join(top, "w")
    os.mkdir(w)
    in_frames = write_wav(os.path.join(w, "in.wav"), 0.5)
    with open(os.path.join(w, "text.wav"), "w") as f:
        f.write("not a sound file\n")
    with open(os.path.join(w, "big.csv"), "wb") as f:
        f.truncate(100 * 1024)
    os.mkfifo(os.path.join(w, "fifo.csv"))
    os.symlink("in.wav", os.path.join(w, "link-to-in.wav"))
    os.link(os.path.join(w, "in.wav"), os.path.join(w, "hard-in.wav"))
    os.mkdir(os.path.join(w, "folder.wav"))

    # (arguments, status, words of the one error line). Every refusal
    # leaves the folder as it was: checked after the table.
    before = sorted(os.listdir(w))
    CASES = [
        ([], 2, ["IN", "see --help"]),
        (["in.wav"], 2, ["OUT"]),
        (["--bogus", "in.wav", "o.wav"], 2, ["--bogus"]),
        (["in.wav", "o.wav", "extra"], 2, ["extra"]),
        (["in.wav", "o.mp3"], 2, ["o.mp3", ".wav, .flac, .ogg, .aiff"]),
        (["in.wav", "o"], 2, ["o:", "extension"]),
        (["in.wav", "o.wav.part"], 2, ["extension"]),
        (["in.wav", "in.wav"], 2, ["in.wav", "input"]),
        (["in.wav", "./link-to-in.wav"], 2, ["input"]),
        (["in.wav", "hard-in.wav"], 2, ["input"]),
        (["link-to-in.wav", "in.wav"], 2, ["input"]),
        (["in.wav", "control.csv"], 2, ["control.csv", "session"]),
        (["in.wav", "control.left.csv"], 2, ["session"]),
        (["in.wav", "output.csv"], 2, ["session"]),
        (["in.wav", "gainLarge.csv"], 2, ["session"]),
        (["in.wav", "../w/gainSmall.csv"], 2, ["session"]),
        (["--preset", "no-such", "in.wav", "o.wav"], 2, ["no-such", "noise-notch"]),
        (["--preset", "normal", "--control", "x.csv", "in.wav", "o.wav"], 2, ["--control"]),
        (["--audiogram", "1000", "in.wav", "o.wav"], 2, ["--audiogram", "FREQ:DB"]),
        (["--audiogram", "1000:10 1000:20", "in.wav", "o.wav"], 2, ["--audiogram", "twice"]),
        (["--no-lr", "in.wav", "o.wav"], 2, ["--audiogram"]),
        (["--full-scale-db", "abc", "in.wav", "o.wav"], 2, ["--full-scale-db", "not a number", "40 to 140"]),
        (["--full-scale-db", "", "in.wav", "o.wav"], 2, ["--full-scale-db", "not a number"]),
        (["--full-scale-db", "nan", "in.wav", "o.wav"], 2, ["--full-scale-db", "not a finite number"]),
        (["--full-scale-db", "141", "in.wav", "o.wav"], 2, ["--full-scale-db", "out of range"]),
        (["--full-scale-db", "39.9", "in.wav", "o.wav"], 2, ["--full-scale-db", "out of range"]),
        (["--threads", "0", "in.wav", "o.wav"], 2, ["--threads", "out of range", "1 to 14"]),
        (["--threads", "15", "in.wav", "o.wav"], 2, ["--threads", "out of range", "1 to 14"]),
        (["--threads", "two", "in.wav", "o.wav"], 2, ["--threads", "not a whole number", "1 to 14"]),
        (["--threads", "", "in.wav", "o.wav"], 2, ["--threads", "not a whole number"]),
        (["--threads", "-3", "in.wav", "o.wav"], 2, ["--threads", "not a whole number"]),
        (["missing.wav", "o.wav"], 1, ["missing.wav:"]),
        (["text.wav", "o.wav"], 1, ["text.wav:"]),
        (["in.wav", "no/such/folder/o.wav"], 1, ["no/such/folder/o.wav:", "No such file"]),
        (["in.wav", "folder.wav"], 1, ["folder.wav:", "directory"]),
        (["--control", "missing.csv", "in.wav", "o.wav"], 1, ["missing.csv:", "does not exist"]),
        (["--control", "fifo.csv", "in.wav", "o.wav"], 1, ["fifo.csv:", "not a regular file"]),
        (["--control", "/dev/zero", "in.wav", "o.wav"], 1, ["/dev/zero:", "not a regular file"]),
        (["--control", "big.csv", "in.wav", "o.wav"], 1, ["big.csv:", "larger"]),
        (["--control", ".", "in.wav", "o.wav"], 1, ["directory"]),
        (["--gain-large", "missing.csv", "in.wav", "o.wav"], 1, ["missing.csv:"]),
        (["--gain-small", "fifo.csv", "in.wav", "o.wav"], 1, ["fifo.csv:", "not a regular file"]),
    ]
    for args, status, words in CASES:
        rc, out, err = run(args, w)
        check(f"{args}: status {rc}, wanted {status}: {err!r}", rc == status)
        check(f"{args}: one line naming {words}, got {err!r}", one_line(err, *words))
    check(f"refusals changed the folder: {sorted(os.listdir(w))}",
          sorted(os.listdir(w)) == before)

    # A settings file given may not be overwritten either.
    with open(os.path.join(w, "my.control.wav"), "w") as f:
        f.write("LR = 1\nRFS = 1\n")
    rc, _, err = run(["--control", "my.control.wav", "in.wav", "my.control.wav"], w)
    check(f"OUT = the --control file: {rc} {err!r}", rc == 2 and one_line(err, "settings file"))
    os.remove(os.path.join(w, "my.control.wav"))

    # --help and --version on stdout, status 0; the help documents the statuses.
    rc, out, err = run(["--help"], w)
    out = out.decode()
    check("--help", rc == 0 and err == "" and "Usage: dunmorel-render" in out and
          "Exit status" in out and "--audiogram" in out and "--preset" in out)
    rc, out, err = run(["--version"], w)
    check("--version", rc == 0 and out.decode().startswith("dunmorel-render ") and err == "")

    # The extension table: each name gives its container, in any case.
    MAGIC = [("o.wav", b"RIFF"), ("o.WAV", b"RIFF"), ("o.flac", b"fLaC"), ("o.ogg", b"OggS"),
             ("o.oga", b"OggS"), ("o.aiff", b"FORM"), ("o.aif", b"FORM")]
    for name, magic in MAGIC:
        rc, _, err = run(["--no-log", "in.wav", name], w)
        with open(os.path.join(w, name), "rb") as f:
            head = f.read(12)
        check(f"{name}: {rc} {err!r} {head!r}", rc == 0 and head.startswith(magic))
        os.remove(os.path.join(w, name))

    # A name as long as the file system allows still works: the temporary file's name is short.
    long_name = "x" * 251 + ".wav"
    rc, _, err = run(["--no-log", "in.wav", long_name], w)
    check(f"a 255-byte name: {rc} {err!r}", rc == 0 and os.path.getsize(os.path.join(w, long_name)) > 44)
    os.remove(os.path.join(w, long_name))

    # The user's own out.wav.part is left alone; the output replaces out.wav whole.
    with open(os.path.join(w, "out.wav.part"), "w") as f:
        f.write("mine")
    rc, out, err = run(["in.wav", "out.wav"], w)
    check(f"render: {rc} {err!r}", rc == 0)
    with open(os.path.join(w, "out.wav"), "rb") as f:
        reference = f.read()
    check("out.wav is a whole WAV of the input's length", wav_frames(reference) == in_frames)
    with open(os.path.join(w, "out.wav.part")) as f:
        check("the user's out.wav.part is kept", f.read() == "mine")

    # The model's own full scale is no scaling at all: the same bytes. 100 dB SPL is a gain of
    # 10^(12.7 / 20) on the input: the samples of the 8000-peak sine that it carries past 16 bits
    # (rounded beyond -32768..32767) are counted in one line at the end.
    rc, out, err = run(["--full-scale-db", "87.3", "--no-log", "in.wav", "-"], w)
    check(f"--full-scale-db 87.3 is the default: {rc} {err!r}", rc == 0 and out == reference)
    # Blocks shared among threads: the same bytes.
    for threads in ("1", "2", "4"):
        rc, out, err = run(["--threads", threads, "--no-log", "in.wav", "-"], w)
        check(f"--threads {threads} renders the same bytes: {rc} {err!r}", rc == 0 and out == reference)
    with wave.open(os.path.join(w, "in.wav")) as f:
        samples = struct.unpack(f"<{f.getnframes()}h", f.readframes(f.getnframes()))
    g = 10 ** ((100 - 87.3) / 20)
    clipped = sum(1 for x in samples if x * g >= 32767.5 or x * g < -32768.5)
    rc, out, err = run(["--full-scale-db", "100", "--no-log", "in.wav", "loud.wav"], w)
    out = out.decode()
    check(f"--full-scale-db 100 tells its level: {out!r}", "Full scale of the input: 100 dB SPL" in out)
    check(f"--full-scale-db 100 counts {clipped} clipped: {rc} {out!r}",
          rc == 0 and clipped > 0 and out.count(f"\n{clipped} of ") == 1 and
          "input samples processed" in out and "by the full-scale gain" in out)
    os.remove(os.path.join(w, "loud.wav"))
    check("no temporary file left", leftovers(w) == [])
    with open(os.path.join(w, "output.csv")) as f:
        complete_log = f.read()

    # A new OUT gets the mode any new file gets (0666 less the umask); a replaced one keeps its own.
    old_mask = os.umask(0o027)
    rc, _, _ = run(["--no-log", "in.wav", "mode.wav"], w)
    os.umask(old_mask)
    check(f"new file mode {oct(os.stat(os.path.join(w, 'mode.wav')).st_mode)}",
          rc == 0 and stat.S_IMODE(os.stat(os.path.join(w, "mode.wav")).st_mode) == 0o640)
    os.chmod(os.path.join(w, "mode.wav"), 0o604)
    rc, _, _ = run(["--no-log", "in.wav", "mode.wav"], w)
    check("replaced file keeps its mode", rc == 0 and stat.S_IMODE(os.stat(os.path.join(w, "mode.wav")).st_mode) == 0o604)

    # Through a symbolic link, the file linked to is replaced and the link stays.
    os.symlink("target.wav", os.path.join(w, "via-link.wav"))
    open(os.path.join(w, "target.wav"), "w").close()
    rc, _, err = run(["--no-log", "in.wav", "via-link.wav"], w)
    check(f"via a link: {rc} {err!r}", rc == 0 and os.path.islink(os.path.join(w, "via-link.wav")) and
          os.path.getsize(os.path.join(w, "target.wav")) == len(reference))

    # Standard output: the same bytes as the file, a header of the exact length; the console
    # lines go to stderr.
    rc, out, err = run(["--no-log", "in.wav", "-"], w)
    check(f"stdout: {rc} {err!r}", rc == 0 and out == reference and wav_frames(out) == in_frames)
    rc, out, err = run(["--no-log", "--as-played", "in.wav", "-"], w)
    check(f"stdout as played: {rc}", rc == 0 and wav_frames(out) == in_frames // 2048 * 2048)

    # A pipe into a pipe: the length cannot be known before, so the header says "to the end",
    # and the samples are those of the file.
    cat = subprocess.Popen(["cat", os.path.join(w, "in.wav")], stdout=subprocess.PIPE)
    p = subprocess.run([TOOL, "--no-log", "/dev/stdin", "-"], cwd=w, stdin=cat.stdout, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    cat.stdout.close()
    cat.wait(timeout=30)
    check(f"pipe to pipe: {p.returncode} {p.stderr!r}", p.returncode == 0 and p.stdout[4:8] == b"\xff" * 4 and
          p.stdout[40:44] == b"\xff" * 4 and p.stdout[44:] == reference[44:])

    # Standard output on a terminal is refused.
    master, slave = os.openpty()
    rc, _, err = run(["--no-log", "in.wav", "-"], w, stdout=slave)
    os.close(slave)
    os.close(master)
    check(f"stdout a terminal: {rc} {err!r}", rc == 2 and one_line(err, "standard output", "terminal"))

    # A FIFO is written in place, never replaced.
    fifo = os.path.join(w, "listen.wav")
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
    rc, _, err = run(["--no-log", "in.wav", "listen.wav"], w)
    got = reader.communicate(timeout=30)[0]
    check(f"FIFO: {rc} {err!r}", rc == 0 and got == reference)
    check("the FIFO is still a FIFO", stat.S_ISFIFO(os.stat(fifo).st_mode))
    os.remove(fifo)
    # FLAC streams through a FIFO too; AIFF cannot, and says so.
    for name, status, magic in (("listen.flac", 0, b"fLaC"), ("listen.aiff", 1, b"")):
        fifo = os.path.join(w, name)
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        rc, _, err = run(["--no-log", "in.wav", name], w)
        got = reader.communicate(timeout=30)[0]
        check(f"{name}: {rc} {err!r} {got[:4]!r}", rc == status and got.startswith(magic) and
              (status == 0 or one_line(err, name, "AIFF")))
        os.remove(fifo)

    # A device: written in place. /dev/full fails with one line, status 1, the log kept.
    rc, _, err = run(["in.wav", "/dev/null"], w)
    check(f"/dev/null: {rc} {err!r}", rc == 0 and stat.S_ISCHR(os.stat("/dev/null").st_mode))
    with open(os.path.join(w, "output.csv")) as f:
        complete_log = f.read()
    rc, _, err = run(["in.wav", "/dev/full"], w)
    check(f"/dev/full: {rc} {err!r}", rc == 1 and one_line(err, "/dev/full:", "No space left"))
    with open(os.path.join(w, "output.csv")) as f:
        check("a failed render keeps the earlier output.csv", f.read() == complete_log)
    # The log on a full device: status 1, no OUT.
    os.rename(os.path.join(w, "output.csv"), os.path.join(w, "kept.csv"))
    os.symlink("/dev/full", os.path.join(w, "output.csv"))
    rc, _, err = run(["in.wav", "new.wav"], w)
    check(f"log on /dev/full: {rc} {err!r}", rc == 1 and one_line(err, "output.csv:", "No space left") and
          not os.path.exists(os.path.join(w, "new.wav")) and leftovers(w) == [])
    os.remove(os.path.join(w, "output.csv"))
    os.rename(os.path.join(w, "kept.csv"), os.path.join(w, "output.csv"))

    # Two renders of the same OUT at once never share a temporary file: both succeed and the
    # result is one whole file.
    procs = [subprocess.Popen([TOOL, "--no-log", "in.wav", "same.wav"], cwd=w, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE) for _ in range(4)]
    codes = [p.wait(timeout=60) for p in procs]
    for p in procs:
        p.stderr.close()
    with open(os.path.join(w, "same.wav"), "rb") as f:
        check(f"concurrent renders: {codes}", codes == [0] * 4 and f.read() == reference)

    # Signals stop the render cleanly: no OUT, no temporary file, the earlier log kept, the
    # console lines already printed not lost.
    write_wav(os.path.join(w, "long.wav"), 60.0)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        p = subprocess.Popen([TOOL, "long.wav", "sig.wav"], cwd=w, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not leftovers(w) and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.005)
        time.sleep(0.05)
        p.send_signal(sig)
        out, err = p.communicate(timeout=60)
        name = signal.Signals(sig).name
        check(f"{name}: status {p.returncode}", p.returncode == 130)
        check(f"{name}: one line {err!r}", one_line(err.decode(), "sig.wav:", "interrupted"))
        check(f"{name}: console flushed {out!r}", b"gainLarge.csv" in out)
        check(f"{name}: nothing left", not os.path.exists(os.path.join(w, "sig.wav")) and leftovers(w) == [])
        with open(os.path.join(w, "output.csv")) as f:
            check(f"{name}: the earlier log kept", f.read() == complete_log)

    # A FIFO nobody reads: the render waits for a reader, as any writer does, and a signal
    # ends the wait.
    fifo = os.path.join(w, "nobody.wav")
    os.mkfifo(fifo)
    p = subprocess.Popen([TOOL, "--no-log", "in.wav", "nobody.wav"], cwd=w, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    # Signalled once it waits in the kernel for a reader (its handlers are in place by then).
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/wchan") as f:
                wchan = f.read()
            if "partner" in wchan or "fifo" in wchan:
                break
        except OSError:
            break
        time.sleep(0.01)
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=60)
    check(f"FIFO without reader, SIGTERM: {p.returncode} {err!r}",
          p.returncode == 130 and one_line(err.decode(), "nobody.wav:", "interrupted") and
          stat.S_ISFIFO(os.stat(fifo).st_mode))
    os.remove(fifo)

    # A reader of standard output that goes away: the render stops like on SIGTERM.
    p = subprocess.Popen([TOOL, "--no-log", "long.wav", "-"], cwd=w, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdout.read(4096)
    p.stdout.close()
    err = p.stderr.read().decode()
    p.wait(timeout=60)
    check(f"closed pipe: {p.returncode} {err!r}", p.returncode == 130 and one_line(err, "standard output"))

    # Settings on the command line give what the same settings give from the working
    # directory's files, which they replace: control.csv is then neither read nor created.
    def render_bytes(args, cwd):
        rc, out, err = run(["--no-log", *args, "in.wav", "-"], cwd)
        check(f"{args}: {rc} {err!r}", rc == 0 and wav_frames(out) == in_frames)
        return out
    s1 = os.path.join(top, "s1")
    os.mkdir(s1)
    os.link(os.path.join(w, "in.wav"), os.path.join(s1, "in.wav"))
    neutral = render_bytes([], s1)
    with open(os.path.join(PRESETS, "noise-notch.control.csv")) as f:
        notch = f.read()
    with open(os.path.join(s1, "control.csv"), "w") as f:
        f.write(notch)
    from_folder = render_bytes([], s1)
    check("the preset changes the sound", from_folder != neutral)
    os.remove(os.path.join(s1, "control.csv"))
    check("--preset = its file in the folder", render_bytes(["--preset", "noise-notch"], s1) == from_folder)
    with open(os.path.join(top, "notch.csv"), "w") as f:
        f.write(notch)
    with open(os.path.join(s1, "control.csv"), "w") as f:
        f.write("LR = 1\nRFS = 1\n" + "x = 57\n" * 25)
    check("--control = the same file in the folder",
          render_bytes(["--control", os.path.join(top, "notch.csv")], s1) == from_folder)
    os.remove(os.path.join(s1, "control.csv"))
    render_bytes(["--control", os.path.join(top, "notch.csv")], s1)
    check("--control creates no control.csv", not os.path.exists(os.path.join(s1, "control.csv")))
    points = "250:10 500:15 1000:30 2000:45 4000:55 8000:60"
    for extra in ([], ["--no-lr"], ["--no-rfs"]):
        p = subprocess.run([AUDIOGRAM_TOOL, *extra, *points.split()], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=20)
        with open(os.path.join(top, "audiogram.csv"), "wb") as f:
            f.write(p.stdout)
        check(f"--audiogram {extra} = dunmorel-audiogram's file",
              render_bytes(["--audiogram", points, *extra], s1) ==
              render_bytes(["--control", os.path.join(top, "audiogram.csv")], s1))
    # A named file is read with the control file's parse, and its messages name it.
    with open(os.path.join(top, "on.csv"), "w") as f:
        f.write("LR = on\nRFS = 0\n" + "x = 0\n" * 25)
    rc, _, err = run(["--no-log", "--control", os.path.join(top, "on.csv"), "in.wav", "o.wav"], s1)
    check(f"--control message: {rc} {err!r}", rc == 0 and "on.csv: line 1" in err and "control.csv" not in err)
    with open(os.path.join(top, "bad.csv"), "w") as f:
        f.write("nan\n")
    rc, _, err = run(["--no-log", "--gain-large", os.path.join(top, "bad.csv"), "in.wav", "p.wav"], s1)
    check(f"invalid named table: {rc} {err!r}", rc == 1 and one_line(err, "bad.csv: line 1") and
          not os.path.exists(os.path.join(s1, "p.wav")))
    # Gain tables named on the command line instead of the folder's: halved gains, which
    # the default tables (all 1) and the folder's are not.
    half = "\n".join(",".join(["0.5"] * 121) for _ in range(58)) + "\n"
    for name in ("gainLarge.csv", "gainSmall.csv"):
        with open(os.path.join(top, name), "w") as f:
            f.write(half)
    default_tables = render_bytes(["--preset", "noise-notch"], s1)
    given = render_bytes(["--preset", "noise-notch", "--gain-large", os.path.join(top, "gainLarge.csv"),
                          "--gain-small", os.path.join(top, "gainSmall.csv")], s1)
    for name in ("gainLarge.csv", "gainSmall.csv"):
        os.link(os.path.join(top, name), os.path.join(s1, name))
    check("--gain-large/--gain-small = the same tables in the folder",
          given == render_bytes(["--preset", "noise-notch"], s1) and given != default_tables)

    # A full disk: a small file system of our own, where the user namespace allows one.
    script = r'''
set -e
mnt=$1; tool=$2; src=$3
mount -t tmpfs -o size=96k none "$mnt"
cp "$src/in.wav" "$mnt/in.wav"            # 32 KB: the rest cannot hold a second copy and a log
printf 'earlier\n' > "$mnt/output.csv"
printf 'earlier' > "$mnt/old.wav"
cd "$mnt"
set +e
"$tool" in.wav old.wav > /dev/null; s1=$?                  # the log fills the disk
"$tool" --no-log "$src/long.wav" old.wav > /dev/null; s2=$?  # the sound does
echo "$s1 $s2 $(cat output.csv) $(cat old.wav) $(ls -A | grep -c '^\.dunmorel-')"
'''
    mnt = os.path.join(top, "mnt")
    os.mkdir(mnt)
    try:
        p = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh",
                            mnt, TOOL, w], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                           text=True)
        usable = p.returncode == 0 and p.stdout.strip() != ""
    except (OSError, subprocess.SubprocessError):
        usable = False
    if usable:
        check(f"full disk: {p.stdout!r} {p.stderr!r}", p.stdout.split() == ["1", "1", "earlier", "earlier", "0"])
        check(f"full disk messages {p.stderr!r}", p.stderr.count("No space left on device") == 2)
    else:
        print("skipped: the full-disk cases (no unprivileged mount namespace here)")

for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failures" if failures else "ok")
sys.exit(1 if failures else 0)
