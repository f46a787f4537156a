#!/usr/bin/python3
"""One live session through a private PulseAudio server, checked end to end.

A signal with clicks is written into the FIFO of the pipe source in real time (on a fixed
schedule, 5 ms at a time, silence before and after it) while dunmorel-live listens to that
source and plays into the null sink, whose monitor pacat records; the arrival time of each piece
of the recording is noted. Then Ctrl-C (SIGINT) must stop the program with status 130, and:
  - the recording holds output.csv's samples times the volume of 4, saturated, unchanged and in
    order (what was processed is what was heard);
  - output.csv equals dunmorel-render --as-played of the signal preceded by the silence the
    program heard first (found from the click, whose largest processed sample lies the fixed
    processing delay of 1024 frames after it), so the live path is the renderer's path;
  - the delay from the moment a click went into the FIFO to the moment it came out of the sink
    equals the latency the program announced, within TOLERANCE;
  - no overrun or underrun was counted.

With --full-scale-db X both programs run with it (a gain on the input, undone on the output),
and the live path must still be the renderer's. With --ears the working folder holds a control
file for each ear (two presets), so the input is heard through two ears on a stereo sink: the
recording holds both ears' channels, output.csv both, and the renderer renders the same signal
through the same two ears.

usage: live_session.py PROGRAM RENDER FIFO WORKDIR ALSA_CONF [--full-scale-db X] [--ears]
Exit status 0 pass, 1 fail (one line starting with FAIL says why).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import wave

import numpy as np

RATE = 32000
CHUNK = 160              # frames written to the FIFO at a time (5 ms)
VOLUME = 4
PRESETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "presets")
EAR_PRESETS = {"control.left.csv": "mild-presbycusis", "control.right.csv": "noise-notch"}
DELAY = 1024             # the processing delay in frames
SIGNAL_SECONDS = 2.0
CLICK_EVERY = 8000       # frames between clicks (0.25 s)
CLICK_FIRST = 4000
CLICK = 12000
# The announced latency is the buffering of the program plus what PortAudio reports for the
# devices; the pipe source's and the monitor's own buffering are not in it, and the recording's
# time base is known only to the delivery of its pieces. 25 ms covers both on this server.
TOLERANCE = 0.025


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def make_signal():
    rng = np.random.default_rng(17)
    frames = int(SIGNAL_SECONDS * RATE)
    x = rng.uniform(-300.0, 300.0, frames)
    clicks = np.arange(CLICK_FIRST, frames - CLICK_EVERY // 2, CLICK_EVERY)
    x[clicks] = CLICK
    return np.round(x).astype(np.int16), clicks


def scale(samples):
    return np.clip(samples.astype(np.int64) * VOLUME, -32768, 32767)


def read_log(path):
    with open(path) as f:
        fields = [x.strip() for x in f.read().split(",")]
    return np.array([int(x) for x in fields if x != ""], dtype=np.int64)


class Recorder:
    """pacat on the sink's monitor; every piece read is noted with its arrival time."""

    def __init__(self, channels):
        self.channels = channels
        self.proc = subprocess.Popen(
            ["pacat", "--record", "--device=cap.monitor", "--raw", "--format=s16le",
             "--rate=%d" % RATE, "--channels=%d" % channels, "--latency-msec=10"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.data = bytearray()
        self.marks = []   # (arrival time, samples received so far)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        fd = self.proc.stdout.fileno()
        while True:
            piece = os.read(fd, 65536)
            if not piece:
                return
            now = time.monotonic()
            self.data += piece
            self.marks.append((now, len(self.data) // (2 * self.channels)))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.thread.join(timeout=5)
        whole = len(self.data) // (2 * self.channels) * 2 * self.channels
        return np.frombuffer(bytes(self.data[:whole]), dtype="<i2").astype(np.int64)

    def time_of(self, index):
        """When frame `index` entered the monitor: the earliest arrival line of the pieces."""
        base = min(t - n / RATE for t, n in self.marks)
        return base + index / RATE


class Writer:
    """Feeds the FIFO on a fixed schedule: silence, then the signal once asked for, then silence."""

    def __init__(self, fifo):
        self.fd = os.open(fifo, os.O_WRONLY)
        self.pending = None       # the signal, queued by start_signal
        self.signal_at = None     # frame of the written stream where the signal began
        self.signal_end = None
        self.written_at = {}      # frame -> when the piece starting there was written
        self.stopping = False
        self.t0 = time.monotonic() + 0.05
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        written = 0
        source = None
        zeros = np.zeros(CHUNK, dtype="<i2")
        while not self.stopping:
            due = self.t0 + written / RATE
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if source is None and self.pending is not None:
                source, self.pending = self.pending, None
                self.signal_at = written
            piece = zeros
            if source is not None and len(source) > 0:
                piece = np.zeros(CHUNK, dtype="<i2")
                piece[: min(CHUNK, len(source))] = source[:CHUNK]
                source = source[CHUNK:]
                if len(source) == 0:
                    self.signal_end = written + CHUNK
            os.write(self.fd, piece.tobytes())
            # A busy machine can wake this thread late; the delay is measured from the write.
            self.written_at[written] = max(due, time.monotonic())
            written += CHUNK

    def time_of(self, frame):
        start = frame - frame % CHUNK
        return self.written_at[start] + (frame - start) / RATE

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        os.close(self.fd)


def render(renderer, scratch, lead, sig, frames, options):
    x = np.zeros(frames, dtype="<i2")
    n = min(len(sig), frames - lead)
    x[lead: lead + n] = sig[:n]
    with wave.open(os.path.join(scratch, "in.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(x.tobytes())
    subprocess.run([renderer, "--as-played", "--no-log"] + options + ["in.wav", "out.wav"], cwd=scratch,
                   check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(os.path.join(scratch, "out.wav"), "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int64)


def main():
    program, renderer, fifo, work, conf = sys.argv[1:6]
    extra = sys.argv[6:]
    options = []
    if "--full-scale-db" in extra:
        options = ["--full-scale-db", extra[extra.index("--full-scale-db") + 1]]
    ears = "--ears" in extra
    channels = 2 if ears else 1
    scratch = os.path.join(work, "render")
    os.makedirs(scratch, exist_ok=True)
    if ears:
        for name, preset in EAR_PRESETS.items():
            for folder in (work, scratch):
                shutil.copyfile(os.path.join(PRESETS, preset + ".control.csv"), os.path.join(folder, name))
    sig, clicks = make_signal()
    recorder = Recorder(channels)
    time.sleep(0.3)
    writer = Writer(fifo)
    time.sleep(0.3)
    env = dict(os.environ, ALSA_CONFIG_PATH=conf, DUNMOREL_VERBOSE="", DUNMOREL_DEVICE="",
               DUNMOREL_INPUT_DEVICE="")
    out = open(os.path.join(work, "live.out"), "w+")
    err = open(os.path.join(work, "live.err"), "w+")
    proc = subprocess.Popen([program] + options, cwd=work, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None:
            out.seek(0)
            if "Listening" in out.read():
                break
            time.sleep(0.05)
        if proc.poll() is not None:
            err.seek(0)
            fail("dunmorel-live exited with status %d: %s" % (proc.returncode, err.read().strip()[:200]))
        time.sleep(0.7)       # the streams are running and the first blocks have gone through
        writer.pending = sig
        while writer.signal_end is None and time.monotonic() < deadline + 10:
            time.sleep(0.05)
        time.sleep(1.0)       # the last click's output has left the sink
        proc.send_signal(signal.SIGINT)
        status = proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        rec = recorder.stop()
        writer.stop()
    out.seek(0)
    err.seek(0)
    console, errors = out.read(), err.read()
    if status != 130:
        fail("status %d after Ctrl-C, not 130: %s" % (status, (console + errors).strip()[:300]))
    m = re.search(r"^Expected latency: (\d+) ms", console, re.M)
    if not m:
        fail("no \"Expected latency\" line: " + console.strip()[:200])
    announced = int(m.group(1)) / 1000.0
    if not re.search(r" 0 overruns .* 0 underruns ", console):
        fail("overruns or underruns were counted: " + (console + errors).strip()[-300:])

    if ears and not re.search(r"^Two ears: the left ear reads control\.left\.csv, the right ear control\.right\.csv$",
                        console, re.M):
        fail("no line says which file each ear reads: " + console.strip()[:300])
    log = read_log(os.path.join(work, "output.csv"))
    heard = scale(log)
    nz = np.flatnonzero(heard)
    rz = np.flatnonzero(rec)
    if len(nz) == 0 or len(rz) == 0:
        fail("nothing was %s" % ("processed" if len(nz) == 0 else "recorded"))
    offset = rz[0] - nz[0]     # recording index of log index 0
    last = nz[-1]
    if offset < 0 or offset + last >= len(rec):
        fail("the recording does not hold the whole processed signal")
    span = rec[offset + nz[0]: offset + last + 1]
    if not np.array_equal(span, heard[nz[0]: last + 1]):
        bad = np.flatnonzero(span != heard[nz[0]: last + 1])[0]
        fail("the recording differs from output.csv x 4 at sample %d of %d" % (bad, last + 1 - nz[0]))

    if ears and np.array_equal(log[0::2], log[1::2]):
        fail("the two ears' channels are equal, though their losses differ")

    # Where the first click lies in the stream the program heard (the left ear's channel).
    left = log[0::channels]
    first = int(np.flatnonzero(left)[0])
    first_peak = first + int(np.argmax(np.abs(left[first: first + CLICK_FIRST + DELAY])))
    lead = first_peak - DELAY - clicks[0]
    for shift in (0, -1, 1, -2, 2, -3, 3):
        if lead + shift < 0:
            continue
        rendered = render(renderer, scratch, lead + shift, sig, len(log) // channels, options)
        n = min(len(rendered), len(heard))
        if n >= last + 1 and np.array_equal(rendered[:n], heard[:n]):
            lead += shift
            break
    else:
        fail("output.csv equals the renderer's output for no placement of the signal near frame %d" % lead)

    click_in = writer.time_of(writer.signal_at + clicks[0])
    click_out = recorder.time_of(offset // channels + first_peak)
    measured = click_out - click_in
    if abs(measured - announced) > TOLERANCE:
        fail("measured latency %.1f ms, announced %.0f ms (tolerance %.0f ms)"
             % (measured * 1000, announced * 1000, TOLERANCE * 1000))
    print("ok: %d processed samples%s heard unchanged, equal to the renderer's; latency measured "
          "%.1f ms, announced %.0f ms" % (last + 1 - nz[0], " of two ears" if ears else "",
                                         measured * 1000, announced * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main())
