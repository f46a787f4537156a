#!/usr/bin/env python3
"""Files per second of `python3 -m dunmorel.batch` on 1, 2, 4, 8 and all cores of this machine.

    PYTHONPATH=build/python /usr/bin/python3 bench/batch_throughput.py [--files 64] [--seconds 10]

Makes a corpus of noise files of the given length, renders it once per worker count into a new
folder (local cluster, one single-threaded worker process per core), and prints the wall-clock
time, files per second, and the speed-up over one worker. The cluster's start-up is timed
separately and left out of the rate, so the figure is the steady throughput a long corpus sees.
"""
import argparse
import os
import shutil
import tempfile
import time
import wave

import numpy as np


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--files", type=int, default=64)
    p.add_argument("--seconds", type=float, default=10.0, help="length of each file")
    p.add_argument("--workers", default="1,2,4,8,all")
    a = p.parse_args()
    from distributed import Client, LocalCluster, as_completed

    import dunmorel.batch as batch

    root = tempfile.mkdtemp(prefix="dunmorel-bench-")
    try:
        rng = np.random.default_rng(1)
        with open(os.path.join(root, "manifest.csv"), "w") as m:
            m.write("input,audiogram\n")
            for i in range(a.files):
                x = (rng.standard_normal(int(a.seconds * 32000)) * 3000).astype("<i2")
                with wave.open(os.path.join(root, f"f{i:04d}.wav"), "wb") as w:
                    w.setnchannels(1), w.setsampwidth(2), w.setframerate(32000)
                    w.writeframes(x.tobytes())
                m.write(f"f{i:04d}.wav,250:10 1000:30 4000:55\n")
        cores = os.cpu_count() or 1
        counts = [cores if c == "all" else int(c) for c in a.workers.split(",")]
        counts = sorted({c for c in counts if c <= cores})
        print(f"{a.files} files of {a.seconds:g} s, {cores} cores"
              f" ({open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()})")
        print(f"{'workers':>7} {'start s':>8} {'render s':>9} {'files/s':>8} {'x one':>6} {'x real time':>12}")
        base = None
        for n in counts:
            out = os.path.join(root, f"out{n}")
            rows = batch.plan_outputs(batch.read_manifest(os.path.join(root, "manifest.csv")), out)
            t0 = time.monotonic()
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address=None)
            client = Client(cluster)
            client.wait_for_workers(n)
            client.run(lambda: __import__("dunmorel"))  # every worker has loaded the module
            t1 = time.monotonic()
            futs = [client.submit(batch.render_one, r, pure=False) for r in rows]
            for f in as_completed(futs):
                assert f.result()[0] == "rendered", f.result()
            t2 = time.monotonic()
            client.close()
            cluster.close()
            rate = a.files / (t2 - t1)
            base = base or rate
            print(f"{n:>7} {t1 - t0:>8.2f} {t2 - t1:>9.2f} {rate:>8.2f} {rate / base:>6.2f}"
                  f" {rate * a.seconds:>12.0f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
