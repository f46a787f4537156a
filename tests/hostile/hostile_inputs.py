#!/usr/bin/env python3
"""Hostile inputs: the programs run on bad files, devices and FIFOs where their input files
belong, and on settings that read differently from what they say.

Every row of CASES is one run of one program in a fresh folder. Whatever the row, the run must
  - end by itself within TIMEOUT seconds (no hang on a FIFO or an endless device) and not die of
    a signal;
  - end with the row's exit status;
  - print the row's line (a regular expression; or each of a tuple of them) exactly once on
    stdout or stderr, however many blocks the run had, and no line matching the row's `forbid`;
  - leave an output.csv, if one is written, of whole numbers only (no NaN);
  - change nothing in its folder but the files the row names as the program's own, create
    nothing else, and leave the folder beside it ("outside") alone.

To add a row: a Case with a name, the program ("player" or "render"), a setup function that
makes files in the working folder (it gets the folder and the folder beside it), and what to
expect. Rows for output paths, devices and damaged input belong here too.

Usage: hostile_inputs.py PLAYER RENDERER
"""
import concurrent.futures
import dataclasses
import hashlib
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

TIMEOUT = 30
OWN = ("output.csv", "control.csv")  # a run may write these unless the row says otherwise
IS_ROOT = os.geteuid() == 0
NOBODY = 65534


@dataclasses.dataclass
class Case:
    name: str
    program: str                    # "player" or "render"
    setup: object                   # setup(work, outside) makes the files
    status: int = 0
    line: object = None             # a regular expression one line matches exactly once (or a tuple of them)
    forbid: str = None              # a regular expression no line may match
    as_user: bool = False           # run as an ordinary user (when the tests run as root, as
                                    # "nobody", so that permissions hold)
    during: object = None           # during(work, running): run in a thread while the program runs;
                                    # it stops when running() turns false
    own: tuple = OWN                # files the program may create or change
    alsa: str = None                # the ALSA configuration instead of the capturing one
    env: dict = dataclasses.field(default_factory=dict)  # more environment for the program
    args: tuple = ("in.wav",)       # render gets OUT appended
    out: str = "out.wav"            # render's OUT
    seconds: float = 0.5            # length of the input
    amplitude: float = 3000.0


# ---- inputs ------------------------------------------------------------------------------------

def write_wav(path, seconds, amplitude):
    frames = int(seconds * 32000)
    data = b"".join(struct.pack("<h", int(amplitude * math.sin(2 * math.pi * 1000 * n / 32000)))
                    for n in range(frames))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(32000)
        w.writeframes(data)


def text(name, content):
    def make(work, outside):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(os.path.join(work, name), mode) as f:
            f.write(content)
    return make


def fifo(name):
    return lambda work, outside: os.mkfifo(os.path.join(work, name))


def link(name, target):
    return lambda work, outside: os.symlink(target, os.path.join(work, name))


def directory(name):
    return lambda work, outside: os.mkdir(os.path.join(work, name))


def sparse(name, size):
    def make(work, outside):
        with open(os.path.join(work, name), "wb") as f:
            f.truncate(size)
    return make


def write_only(name, content):
    def make(work, outside):
        p = os.path.join(work, name)
        with open(p, "w") as f:
            f.write(content)
        os.chmod(p, 0o200)
    return make


def both(*makers):
    def make(work, outside):
        for m in makers:
            m(work, outside)
    return make


def control(lr, rfs, losses):
    lines = [f"LR = {lr}", f"RFS = {rfs}"] + [f"ch = {v}" for v in losses]
    return "\n".join(lines) + "\n"


def table(value="1", at=None, sep=","):
    """A gain table of 58 x 121 entries of `value`; at=(line, column, text) puts text there."""
    rows = [[value] * 121 for _ in range(58)]
    if at is not None:
        rows[at[0] - 1][at[1] - 1] = at[2]
    return "".join(sep.join(r) + "\n" for r in rows)


ONE_ROW = table().split("\n")[0] + "\n"
SHORT_ROW = "\n".join(["1,1,1"] + table().split("\n")[1:])

def wav_bytes(rate, channels, data, fmt_tag=1, bits=16):
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def tone(rate, channels, seconds, pack="<h", scale=8000.0):
    return b"".join(struct.pack(pack, scale * math.sin(2 * math.pi * 440 * n / rate)) * channels
                    if pack == "<f" else struct.pack(pack, int(scale * math.sin(2 * math.pi * 440 * n / rate))) * channels
                    for n in range(int(seconds * rate)))


def sound(name, content):
    """The input file `name` with the given bytes, or bytes made from the working folder."""
    def make(work, outside):
        with open(os.path.join(work, name), "wb") as f:
            f.write(content)
    return make


def cut(data, keep):
    return data[:int(len(data) * keep)]


def float_wav_with_nonfinite():
    samples = [0.25 * math.sin(2 * math.pi * 440 * n / 44100) for n in range(44100)]
    for at, value in ((100, math.nan), (20000, math.inf), (30000, -math.inf)):
        samples[at] = value
    return wav_bytes(44100, 1, b"".join(struct.pack("<f", v) for v in samples), fmt_tag=3, bits=32)


def fifo_input(name, content):
    """A FIFO at `name` that a thread of ours fills with `content` once the program opens it."""
    def make(work, outside):
        path = os.path.join(work, name)
        if os.path.exists(path):
            os.remove(path)
        os.mkfifo(path)

        def feed():
            try:
                fd = os.open(path, os.O_WRONLY)  # waits for the reader
                with os.fdopen(fd, "wb") as f:
                    f.write(content)
            except OSError:
                pass
        threading.Thread(target=feed, daemon=True).start()
    return make


def with_rate(data, rate):
    return data[:24] + struct.pack("<I", rate) + data[28:]


WAV_32K = wav_bytes(32000, 1, tone(32000, 1, 1.0))
WAV_44K_STEREO = wav_bytes(44100, 2, tone(44100, 2, 1.0))

# ---- the table ---------------------------------------------------------------------------------

CASES = []


def for_both(name, setup, **kw):
    for program in ("player", "render"):
        CASES.append(Case(f"{program}: {name}", program, setup, **kw))


# Something that is no usable file where control.csv belongs: one line, the settings in force
# kept, the thing itself left exactly as it was.
for_both("control.csv is a FIFO", fifo("control.csv"), line=r"control\.csv is not a regular file")
for_both("control.csv is /dev/zero", link("control.csv", "/dev/zero"), line=r"control\.csv is not a regular file")
for_both("control.csv is /dev/urandom", link("control.csv", "/dev/urandom"),
         line=r"control\.csv is not a regular file")
for_both("control.csv is 30 MB", sparse("control.csv", 30 << 20), line=r"control\.csv is larger than")
for_both("control.csv is a directory", directory("control.csv"), line=r"control\.csv is a directory")
for_both("control.csv links to nothing", link("control.csv", "nowhere/control.csv"),
         line=r"control\.csv is a symbolic link to a file that does not exist")
for_both("control.csv cannot be read", write_only("control.csv", control(1, 1, [40] * 25)), as_user=True,
         line=r"control\.csv cannot be read: Permission denied: it is left as it is", own=("output.csv",))

for_both("control.csv is a loop of links", both(link("control.csv", "loop.csv"), link("loop.csv", "control.csv")),
         line=r"control\.csv cannot be read: Too many levels of symbolic links")

# The same where an ear's own control file belongs: the mono input is then heard by two ears,
# the thing is told once by its name and left alone, and that ear keeps its settings in force.
for ear in ("left", "right"):
    name = f"control.{ear}.csv"
    pattern = name.replace(".", r"\.")
    for_both(f"{name} is a FIFO", fifo(name), line=pattern + r" is not a regular file")
    for_both(f"{name} is /dev/zero", link(name, "/dev/zero"), line=pattern + r" is not a regular file")
    for_both(f"{name} is 30 MB", sparse(name, 30 << 20), line=pattern + r" is larger than")
    for_both(f"{name} is a directory", directory(name), line=pattern + r" is a directory")
    for_both(f"{name} links to nothing", link(name, f"nowhere/{name}"),
             line=pattern + r" is a symbolic link to a file that does not exist")

# control.csv swapped while the sound runs, every 2 ms, between a valid file, a FIFO, /dev/zero
# and a directory (as a careless script or a crashed editor might leave it): the run goes on to
# its end and tells each change at most once. It ends with control.csv a valid file again.
def swapping(work, running):
    path = os.path.join(work, "control.csv")
    spare = os.path.join(work, "spare")
    kinds = ("fifo", "zero", "dir", "file")
    n = 0
    during = 0  # swaps made while the program still ran
    while running() or n % len(kinds) != 0:
        during += 1 if running() else 0
        kind = kinds[n % len(kinds)]
        if kind == "file":
            with open(spare, "w") as f:
                f.write(control(1, 1, [n % 58] * 25))
        elif kind == "fifo":
            os.mkfifo(spare)
        elif kind == "zero":
            os.symlink("/dev/zero", spare)
        else:
            os.mkdir(spare)
        # A rename replaces a directory only with a directory, and a file only with a file.
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif kind == "dir":
            os.unlink(path)
        os.replace(spare, path)
        n += 1
        time.sleep(0.002)
    # The case means something only if the program met every kind at least once; on a loaded
    # machine the swaps come slower; the swapping starts just before the program does.
    if during < len(kinds):
        raise RuntimeError(f"only {during} swaps while the program ran")


for_both("control.csv swapped for FIFOs, devices and directories while running",
         text("control.csv", control(1, 1, [20] * 25)), during=swapping, seconds=20.0,
         own=OWN + ("spare",), forbid=r"more lines read differently")

# Settings that read differently from what they say: one line each, however many blocks.
for_both("LR = on", text("control.csv", control("on", 0, [0] * 25)), seconds=1.0,
         line=r'line 1 "LR = on" holds no number: LR reads as 0')
for_both("1e308 loss", text("control.csv", control(1, 0, ["1e308"] + [0] * 24)), seconds=1.0,
         line=r'line 3 "ch = 1e308": the loss of the 100 Hz channel reads as 1 dB')
for_both("comment first line", text("control.csv", "# listener A\n" + control(1, 1, [30] * 24)),
         line=r'line 1 "# listener A" has no value')
for_both("UTF-16 control file", text("control.csv", control(1, 1, [30] * 25).encode("utf-16")),
         line=r"control\.csv is UTF-16")
for_both("CR-only line ends", text("control.csv", control(1, 1, [30] * 25).replace("\n", "\r")),
         line=r"control\.csv ends its lines with carriage returns only: it reads as one line, LR = 1")
for_both("losses with LR 0 and RFS 0", text("control.csv", control(0, 0, [40] * 25)), seconds=1.0,
         line=r"sets hearing losses, but with LR = 0 and RFS = 0 they change nothing")

# Gain tables that are no tables: one line naming file, line and column, status 1, and nothing
# written: no output.csv, no control.csv, no OUT.
for name, content, where in [
        ("NaN", table(at=(3, 7, "nan")), "line 3, column 7"),
        ("inf", table(at=(1, 1, "inf")), "line 1, column 1"),
        ("1e308", table(at=(58, 121, "1e308")), "line 58, column 121"),
        ("negative", table(at=(2, 2, "-1")), "line 2, column 2"),
        ("empty", "", "line 1"),
        ("one row", ONE_ROW, "line 2"),
        ("garbage", "\x00\x01garbage\n" * 58, "line 1, column 1"),
        ("semicolons", table(sep=";"), "line 1, column 1"),
        ("header row", "level," * 120 + "level\n" + table(), "line 1, column 1"),
        ("short row", SHORT_ROW, "line 1, column 4"),
]:
    for_both(f"gainLarge.csv {name}", text("gainLarge.csv", content), status=1, own=(),
             line=r"gainLarge\.csv: " + re.escape(where) + r"(,|:) ")

# Something that is no file where a gain table belongs: one line, and the installed table
# stands in for it.
for name, setup, why in [
        ("a directory", directory("gainSmall.csv"), "is a directory"),
        ("a FIFO", fifo("gainSmall.csv"), "is not a regular file"),
        ("/dev/zero", link("gainSmall.csv", "/dev/zero"), "is not a regular file"),
        ("30 MB", sparse("gainSmall.csv", 30 << 20), "is larger than"),
]:
    for_both(f"gainSmall.csv is {name}", setup, line=r"gainSmall\.csv " + why + r".*: not read$")

for_both("gainSmall.csv is a loop of links", both(link("gainSmall.csv", "loop.csv"), link("loop.csv", "gainSmall.csv")),
         line=r"gainSmall\.csv cannot be read: Too many levels of symbolic links: not read$")
for_both("gain table saved by a spreadsheet (byte-order mark, CRLF)",
         text("gainLarge.csv", ("\ufeff" + table().replace("\n", "\r\n")).encode("utf-8")),
         forbid=r"gainLarge\.csv")

# Settings given on the renderer's command line that the switches make inaudible.
CASES.append(Case("render: audiogram with --no-lr --no-rfs", "render", lambda work, outside: None,
                  args=("--audiogram", "500:40 1000:40 4000:50", "--no-lr", "--no-rfs", "in.wav"),
                  own=("output.csv",),
                  line=r"the settings given set hearing losses, but with LR = 0 and RFS = 0 they change nothing"))

# The count of clipped samples: gains of 1000 drive a loud tone far past 16 bits.
for_both("clipping is counted", both(text("gainLarge.csv", table("1000")), text("gainSmall.csv", table("1000"))),
         amplitude=20000.0, line=r"^\d+ of \d+ output samples \([0-9.e+-]+ %\) were clipped to the 16-bit range$")

# Output paths that would destroy something: refused (status 2) before anything is read or
# created, or, for what cannot be written, one line and status 1 with an earlier output.csv and
# the user's own files kept. A device is written in place, never replaced.
EARLIER_LOG = text("output.csv", "1, 2, 3, ")
for name, setup, out, status, line, own in [
        ("OUT is the input", None, "in.wav", 2, r"in\.wav: would overwrite the input", ()),
        ("OUT links to the input", link("link.wav", "in.wav"), "link.wav", 2, r"would overwrite the input", ()),
        ("OUT is a hard link of the input", lambda w, o: os.link(os.path.join(w, "in.wav"), os.path.join(w, "hard.wav")),
         "hard.wav", 2, r"would overwrite the input", ()),
        ("OUT is control.csv", text("control.csv", control(1, 1, [20] * 25)), "control.csv", 2, r"control\.csv.*session", ()),
        ("OUT is output.csv", EARLIER_LOG, "output.csv", 2, r"output\.csv.*session", ()),
        ("OUT is gainLarge.csv", None, "gainLarge.csv", 2, r"session", ()),
        ("OUT links to control.left.csv", both(text("control.left.csv", control(1, 1, [20] * 25)),
                                               link("left.wav", "control.left.csv")),
         "left.wav", 2, r"would overwrite control\.left\.csv", ()),
        ("OUT has an extension it cannot write", None, "out.mp3", 2, r"out\.mp3: .*\.wav, \.flac, \.ogg, \.aiff", ()),
        ("OUT has no extension", None, "out", 2, r"out: cannot choose a sound format", ()),
        ("OUT is a directory", directory("out.wav"), "out.wav", 1, r"out\.wav: is a directory", ("control.csv",)),
        ("OUT in a missing folder", None, "no/such/out.wav", 1, r"no/such/out\.wav: .*No such file", ("control.csv",)),
        ("OUT on a full device", EARLIER_LOG, "/dev/full", 1, r"/dev/full: No space left on device", ("control.csv",)),
        ("the log on a full device", link("output.csv", "/dev/full"), "out.wav", 1,
         r"output\.csv: No space left on device", ("control.csv",)),
        ("OUT is /dev/null", EARLIER_LOG, "/dev/null", 0, None, OWN),
        ("the user's out.wav.part", text("out.wav.part", "mine"), "out.wav", 0, None, OWN),
        ("OUT of 255 bytes", None, "x" * 251 + ".wav", 0, None, OWN),
]:
    CASES.append(Case(f"render: {name}", "render", setup or (lambda w, o: None), status=status, line=line,
                      own=own, out=out))


# Sound files that cannot be read to their end: what can be read is played or rendered, then one
# line says why the rest cannot be, and the run fails. The player also keeps its own line for a
# failed read, once.
for name, setup in [
        ("a WAV cut off", sound("in.wav", cut(WAV_32K, 0.6))),
        ("a converted WAV cut off", sound("in.wav", cut(WAV_44K_STEREO, 0.6))),
        ("a WAV header with no data", sound("in.wav", WAV_32K[:44])),
]:
    CASES.append(Case(f"player: {name}", "player", setup, status=1,
                      line=(r"^Error: Packets not read correctly\. $", r"^in\.wav: the file is shorter than its header says: it was cut off")))
    CASES.append(Case(f"render: {name}", "render", setup, status=1,
                      line=r"^dunmorel-render: in\.wav: cannot be read past [0-9.]+ s: the file is shorter than its header says"))
# output.csv on a full disk: the player says so once, plays the whole file on, and exits 1.
CASES.append(Case("player: output.csv on a full device", "player", link("output.csv", "/dev/full"), status=1,
                  seconds=1.0, line=(r"^Error: output\.csv can no longer be written \(No space left on device\): playback goes on"),
                  own=("control.csv",)))
# Devices that fail: never a playback reported as a success. A device whose writes fail after
# the first period (ALSA's file plugin on a full disk) stops playback with one line; an ALSA
# configuration without devices (PortAudio aborts on it) and a DUNMOREL_DEVICE that names none
# do not start it, with one line each (the second followed by the devices there are).
FULL_DEVICE = ('pcm.cap { type file slave.pcm { type null } file "/dev/full" format "raw" }\n'
               'pcm.!default { type plug slave { pcm "cap" format S16_LE rate 32000 channels 1 } }\n')
CASES.append(Case("player: the device fails while playing", "player", lambda w, o: None, status=1, seconds=3.0,
                  alsa=FULL_DEVICE, line=r"^Error: the audio device failed: ", forbid=r"^End of file reached"))
CASES.append(Case("player: an empty ALSA configuration", "player", lambda w, o: None, status=1, alsa="",
                  line=(r"^Error: Playback did not start\. $", r"the ALSA configuration defines no usable output device"),
                  forbid=r"Assertion|Aborted|core dumped"))
CASES.append(Case("player: DUNMOREL_DEVICE names no device", "player", lambda w, o: None, status=1,
                  env={"DUNMOREL_DEVICE": "no such card"},
                  line=(r'^no output device matches DUNMOREL_DEVICE="no such card"; the output devices are:$',
                        r"^ +\d+  ALSA +\d+ ch +\d+ Hz  default  \(default\)$")))
CASES.append(Case("player: DUNMOREL_DEVICE=list", "player", lambda w, o: None, own=(), env={"DUNMOREL_DEVICE": "list"},
                  line=(r"^ +0  ALSA +\d+ ch +\d+ Hz  cap$", r"^ +1  ALSA +\d+ ch +\d+ Hz  default  \(default\)$")))
CASES.append(Case("player: DUNMOREL_DEVICE=list, empty ALSA configuration", "player", lambda w, o: None, status=1,
                  own=(), alsa="", env={"DUNMOREL_DEVICE": "list"},
                  line=r"^Error: .*the ALSA configuration defines no usable output device"))
CASES.append(Case("player: the device used is named", "player", lambda w, o: None, env={"DUNMOREL_DEVICE": "1"},
                  line=r'^Playing on "default" \(ALSA, device 1\)$'))
CASES.append(Case("player: output.csv on a full device, two ears", "player",
                  both(link("output.csv", "/dev/full"), sound("in.wav", WAV_44K_STEREO)), status=1,
                  line=r"^Error: output\.csv can no longer be written \(No space left on device\): playback goes on",
                  own=("control.csv",)))
# A FIFO (or pipe) read to its end is a whole file, not a read error.
for name, content in [("16-bit 32000 Hz", WAV_32K), ("converted", WAV_44K_STEREO)]:
    for_both(f"a FIFO input, {name}", fifo_input("in.wav", content), forbid=r"Error|error|cannot be read")
# NaN and infinities in a float file are silence, counted once.
for_both("NaN and infinite samples", sound("in.wav", float_wav_with_nonfinite()),
         line=r"in\.wav: 3 samples were not numbers \(NaN or infinite\) and were (played|read) as silence$")
# Files no decoder makes sense of: one line in words, nothing of the decoders' own chatter.
GARBAGE = bytes((n * 7919 + 13) % 251 for n in range(20000))
for name, args, setup, why in [
        ("garbage named .mp3", ("in.mp3",), sound("in.mp3", GARBAGE), r"the file's data is no sound that can be decoded"),
        ("a header rate of 0", ("in.wav",), sound("in.wav", with_rate(WAV_32K, 0)), r"the file's header describes no possible sound"),
        ("an empty file", ("in.wav",), sound("in.wav", b""), r"Format not recognised: "),
]:
    CASES.append(Case(f"player: {name}", "player", setup, args=args, status=1, own=(),
                      line=(r"^Error: Playback did not start\. $", why), forbid=r"mpg123|warning|Internal|SF_INFO"))
    CASES.append(Case(f"render: {name}", "render", setup, args=args, status=1, own=(),
                      line=r"^dunmorel-render: in\.(mp3|wav): " + why, forbid=r"mpg123|warning|Internal|SF_INFO"))


# ---- running one row ---------------------------------------------------------------------------

def snapshot(root):
    """Every entry under root: its type, and for files their bytes' digest."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                entries[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                entries[rel] = ("dir", None)
            elif os.path.isfile(p):
                h = hashlib.sha256()
                if st.st_blocks * 512 < st.st_size or not os.access(p, os.R_OK):
                    h.update(str(st.st_size).encode())  # sparse (30 MB of holes) or unreadable
                else:
                    with open(p, "rb") as f:
                        h.update(f.read())
                entries[rel] = ("file", (st.st_mode & 0o777, h.hexdigest()))
            else:
                entries[rel] = ("special", st.st_mode)
    return entries


def alsa_conf(path, capture):
    with open(path, "w") as f:
        f.write(f'pcm.cap {{ type file slave.pcm {{ type null }} file "{capture}" format "raw" }}\n'
                'pcm.!default { type plug slave { pcm "cap" format S16_LE rate 32000 channels 1 } }\n')


def run_case(case, programs):
    base = tempfile.mkdtemp(prefix="dunmorel-hostile-")
    try:
        work = os.path.join(base, "work")
        outside = os.path.join(base, "outside")
        os.mkdir(work)
        os.mkdir(outside)
        with open(os.path.join(outside, "keep.txt"), "w") as f:
            f.write("the user's file\n")
        write_wav(os.path.join(work, "in.wav"), case.seconds, case.amplitude)
        case.setup(work, outside)
        conf = os.path.join(base, "alsa.conf")
        alsa_conf(conf, os.path.join(base, "capture.raw"))
        if case.alsa is not None:
            with open(conf, "w") as f:
                f.write(case.alsa)
        own = set(case.own)
        args = list(case.args)
        if case.program == "render":
            args.append(case.out)
            if case.status == 0:
                own.add(case.out)
        command = [programs[case.program]] + args
        if case.as_user and IS_ROOT:
            if shutil.which("setpriv") is None:
                return []  # no way to drop root here: the row cannot mean anything
            for dirpath, dirnames, filenames in os.walk(base):
                for n in [dirpath] + [os.path.join(dirpath, x) for x in dirnames + filenames]:
                    os.lchown(n, NOBODY, NOBODY)
            os.chmod(base, 0o755)
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + command
        before = {"work": snapshot(work), "outside": snapshot(outside)}
        env = dict(os.environ, ALSA_CONFIG_PATH=conf, DUNMOREL_DEVICE="", DUNMOREL_VERBOSE="")
        env.update(case.env)
        # The meddling starts just before the program, so that a fast run (the renderer ends a
        # minute of sound in a fraction of a second) still meets it from its first read on.
        meddler = None
        meddling = []
        started = {}
        if case.during is not None:
            def meddle():
                try:
                    case.during(work, lambda: "proc" not in started or started["proc"].poll() is None)
                except Exception as e:  # reported as the row's fault
                    meddling.append(f"the meddling step failed: {e}")
            meddler = threading.Thread(target=meddle)
            meddler.start()
        proc = subprocess.Popen(command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        started["proc"] = proc
        try:
            out, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            return [f"did not finish within {TIMEOUT} s"]
        finally:
            if meddler is not None:
                meddler.join()
        faults = list(meddling)
        console = (out + err).decode("utf-8", "replace")
        if proc.returncode < 0:
            faults.append(f"died of signal {-proc.returncode}")
        elif proc.returncode != case.status:
            faults.append(f"exit status {proc.returncode}, expected {case.status}")
        for pattern in (case.line,) if isinstance(case.line, str) else case.line or ():
            hits = [l for l in console.splitlines() if re.search(pattern, l)]
            if len(hits) != 1:
                faults.append(f"{len(hits)} lines match {pattern!r}")
        if case.forbid is not None and any(re.search(case.forbid, l) for l in console.splitlines()):
            faults.append(f"a line matches {case.forbid!r}")
        log = os.path.join(work, "output.csv")
        if os.path.isfile(log) and not os.path.islink(log):
            with open(log) as f:
                if not re.fullmatch(r"(-?\d+, )*", f.read()):
                    faults.append("output.csv holds something other than whole numbers")
        after = {"work": snapshot(work), "outside": snapshot(outside)}
        for where in ("work", "outside"):
            for rel, entry in before[where].items():
                if (where == "outside" or rel not in own) and after[where].get(rel) != entry:
                    faults.append(f"{where}/{rel} changed or went")
            for rel in after[where]:
                if rel not in before[where] and (where == "outside" or rel not in own):
                    faults.append(f"{where}/{rel} was created")
        if faults:
            faults.append("console: " + console.strip().replace("\n", " | ")[:400])
        return faults
    finally:
        for dirpath, dirnames, _ in os.walk(base):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o700)
        shutil.rmtree(base, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    programs = {"player": os.path.abspath(sys.argv[1]), "render": os.path.abspath(sys.argv[2])}
    failed = 0
    # The rows that meddle while the program runs go first and by themselves: their meddling
    # thread must not wait for the interpreter behind the other rows' file making.
    results = []
    for rows in ([c for c in CASES if c.during is not None], [c for c in CASES if c.during is None]):
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
            results += list(pool.map(lambda c: (c, run_case(c, programs)), rows))
    for case, faults in results:
        if faults:
            failed += 1
            print(f"FAIL {case.name}: " + "; ".join(faults))
        else:
            print(f"ok   {case.name}")
    print(f"{len(CASES) - failed} of {len(CASES)} hostile-input cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
