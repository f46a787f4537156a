#!/usr/bin/python3
"""Whole-process timing of dunmorel-render: 60 s of noise, the scalar chain (DUNMOREL_SIMD=scalar)
against the default path, in paired runs on one pinned CPU, for two settings: neutral, and LR
and RFS with a sloping loss. Prints CPU seconds (user + system) per run, the median of each side
and their ratio, with the CPU model. (Settings that change at every block are measured by
build/bench/dunmorel-bench-paths, which hands them in without a control file.)

With --against RENDER the other side is that renderer (for example one built from a commit before
the vector chain) run on its default path, instead of this build's scalar chain.

With --threads T,... the default path on one thread against the same on T threads
(dunmorel-render --threads T) instead, pinned to the CPUs of --cpus: wall seconds and CPU seconds
per run, the medians, and the wall-clock ratio to one thread.

usage: scripts/time-render.py [--build DIR] [--against RENDER] [--runs N] [--cpu K] [--seconds S]
       scripts/time-render.py --threads 2,4 --cpus 9-12 [--build DIR] [--runs N] [--seconds S]
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import wave

RATE = 32000


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def write_noise(path, seconds):
    rng = random.Random(1)
    frames = bytearray()
    for _ in range(int(seconds * RATE)):
        v = int(round(rng.gauss(0.0, 2000.0)))
        frames += struct.pack("<h", max(-32768, min(32767, v)))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def control_text(lr, rfs, losses):
    lines = [f"LR = {lr}", f"RFS = {rfs}"] + [f"ch{i} = {hl}" for i, hl in enumerate(losses)]
    return "\n".join(lines) + "\n"


def run_timed(render, workdir, noise, cpus, simd, threads=1):
    """(wall seconds, CPU seconds) of one render; --threads only when more than one is asked
    for, so that a renderer from before the option runs too."""
    env = dict(os.environ)
    if simd is None:
        env.pop("DUNMOREL_SIMD", None)
    else:
        env["DUNMOREL_SIMD"] = simd
    cmd = ["taskset", "-c", str(cpus), render, "--no-log"]
    if threads != 1:
        cmd += ["--threads", str(threads)]
    cmd += [noise, os.path.join(workdir, "out.wav")]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=workdir, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if status != 0:
        sys.exit(f"time-render: {render}: exit status {status}: {err.strip()}")
    return wall, usage.ru_utime + usage.ru_stime


def run_once(render, workdir, noise, cpu, simd):
    return run_timed(render, workdir, noise, cpu, simd)[1]


def time_threads(render, work, noise, cases, args):
    counts = [1] + [int(t) for t in args.threads.split(",") if int(t) != 1]
    print(f"CPU: {cpu_model()}, pinned to CPUs {args.cpus}; {args.seconds:g} s of noise, "
          f"{args.runs} rounds of {counts} threads in turn; wall and CPU seconds per run")
    for name, lr, rfs, losses in cases:
        with open(os.path.join(work, "control.csv"), "w") as f:
            f.write(control_text(lr, rfs, losses))
        walls = {t: [] for t in counts}
        cpus = {t: [] for t in counts}
        for k in range(args.runs):
            # Rotate which count goes first, so drifts of the machine fall on all.
            order = counts[k % len(counts):] + counts[:k % len(counts)]
            for t in order:
                wall, cpu = run_timed(render, work, noise, args.cpus, None, t)
                walls[t].append(wall)
                cpus[t].append(cpu)
            print(f"  {name}: " + ", ".join(f"{t} threads {walls[t][-1]:.3f} s wall "
                                            f"{cpus[t][-1]:.3f} s CPU" for t in counts), flush=True)
        one = statistics.median(walls[1])
        for t in counts:
            w, c = statistics.median(walls[t]), statistics.median(cpus[t])
            print(f"{name}, {t} threads: wall {w:.3f} s ({args.seconds / w:.0f}x real time, "
                  f"{one / w:.2f}x one thread), CPU {c:.3f} s ({args.seconds / c:.0f}x real time "
                  f"per CPU second)")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description="Paired whole-process timing of dunmorel-render.")
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--against", metavar="RENDER",
                    help="another dunmorel-render to time against, instead of the scalar chain")
    ap.add_argument("--runs", type=int, default=5, help="pairs per case")
    ap.add_argument("--cpu", type=int, default=2, help="CPU to pin the runs to")
    ap.add_argument("--seconds", type=float, default=60.0, help="length of the noise")
    ap.add_argument("--threads", help="thread counts to time against one thread, e.g. 2,4")
    ap.add_argument("--cpus", default="2-5", help="with --threads: the CPUs to pin to (taskset list)")
    args = ap.parse_args()
    render = os.path.join(os.path.abspath(args.build), "bin", "dunmorel-render")
    if not os.access(render, os.X_OK):
        sys.exit(f"time-render: {render}: not built")
    against = os.path.abspath(args.against) if args.against else None
    if against is not None and not os.access(against, os.X_OK):
        sys.exit(f"time-render: {against}: not an executable")
    ref_name = "against" if against else "scalar"
    if shutil.which("taskset") is None:
        sys.exit("time-render: taskset: not found (util-linux)")

    slope = [2 * i for i in range(25)]
    cases = [("neutral", 0, 0, [0] * 25), ("lr_rfs", 1, 1, slope)]
    work = tempfile.mkdtemp(prefix="dunmorel-time-")
    try:
        noise = os.path.join(work, "noise.wav")
        write_noise(noise, args.seconds)
        ones = "\n".join([",".join(["1"] * 121)] * 58) + "\n"
        for name in ("gainLarge.csv", "gainSmall.csv"):
            with open(os.path.join(work, name), "w") as f:
                f.write(ones)
        if args.threads:
            time_threads(render, work, noise, cases, args)
            return
        print(f"CPU: {cpu_model()}, pinned to CPU {args.cpu}; {args.seconds:g} s of noise, "
              f"{args.runs} paired runs; CPU seconds per run")
        if against:
            print(f"against: {against}")
        for name, lr, rfs, losses in cases:
            with open(os.path.join(work, "control.csv"), "w") as f:
                f.write(control_text(lr, rfs, losses))
            scalar, default = [], []
            for k in range(args.runs):
                # Alternate which side goes first, so drifts of the machine fall on both.
                order = [(against or render, None if against else "scalar", scalar),
                         (render, None, default)]
                if k % 2:
                    order.reverse()
                for program, simd, into in order:
                    into.append(run_once(program, work, noise, args.cpu, simd))
                print(f"  {name}: {ref_name} {scalar[-1]:.3f} s, default {default[-1]:.3f} s",
                      flush=True)
            ms, md = statistics.median(scalar), statistics.median(default)
            print(f"{name}: {ref_name} {ms:.3f} s ({args.seconds / ms:.1f}x real time), "
                  f"default {md:.3f} s ({args.seconds / md:.1f}x real time), ratio {ms / md:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
