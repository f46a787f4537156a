"""The batch renderer on Dask: the same outputs as rendering each file alone, failures recorded,
an interrupted run resumed without redoing anything."""
import csv
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import dunmorel
from conftest import control_text, read_wav, speechlike, write_wav

PY = sys.executable


def make_corpus(root, n=20, bad=None):
    """n short files in two folders with clashing base names, half with a control file, some
    with an audiogram; row `bad` names a file that is not a sound file."""
    rows = []
    for i in range(n):
        sub = root / "corpus" / ("a" if i % 2 else "b") / f"s{i // 4}"
        sub.mkdir(parents=True, exist_ok=True)
        path = sub / f"take{i % 4}.wav"
        if i == bad:
            path.write_bytes(b"not a sound file at all")
        else:
            write_wav(path, speechlike(2048 + 700 * i, seed=i))
        row = {"input": os.path.relpath(path, root), "control": "", "audiogram": ""}
        if i % 3 == 1:
            c = root / f"control{i}.csv"
            c.write_text(control_text(1, i % 2, [min(57, i + 2 * k) for k in range(25)]))
            row["control"] = c.name
        elif i % 3 == 2:
            row["audiogram"] = f"250:{i} 1000:{2 * i} 4000:{3 * i}"
        rows.append(row)
    with open(root / "manifest.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["input", "control", "audiogram"])
        w.writeheader()
        w.writerows(rows)
    return rows


def expected_output(root, row):
    control = None
    if row["control"]:
        control = root / row["control"]
    elif row["audiogram"]:
        control = {"audiogram": row["audiogram"]}
    x = read_wav(root / row["input"])
    return dunmorel.process(x, control=control)


def out_path(root, row):
    rel = os.path.relpath(root / row["input"], root / "corpus")
    return root / "out" / (os.path.splitext(rel)[0] + ".wav")


def batch(root, *args, timeout=120):
    env = dict(os.environ)
    return subprocess.run([PY, "-m", "dunmorel.batch", "manifest.csv", "out", *args], cwd=root,
                          capture_output=True, text=True, timeout=timeout, env=env)


def check_outputs(root, rows, bad=None):
    for i, row in enumerate(rows):
        if i == bad:
            assert not out_path(root, row).exists()
            continue
        np.testing.assert_array_equal(read_wav(out_path(root, row)), expected_output(root, row),
                                      err_msg=row["input"])


def test_local_cluster_equals_each_file_alone_and_records_the_bad_one(tmp_path):
    rows = make_corpus(tmp_path, bad=13)
    r = batch(tmp_path, "--workers", "2")
    assert r.returncode == 1, r.stderr
    assert "20 files: 19 rendered, 0 already complete, 1 failed" in r.stdout
    check_outputs(tmp_path, rows, bad=13)
    with open(tmp_path / "out" / "failures.csv", newline="") as f:
        failed = list(csv.DictReader(f))
    assert [int(f["line"]) for f in failed] == [15]  # the header is line 1
    assert failed[0]["reason"].strip()

    # Run again: nothing is redone, the failure is still there.
    again = batch(tmp_path, "--workers", "2")
    assert "20 files: 0 rendered, 19 already complete, 1 failed" in again.stdout


def _start(cmd, cwd, log):
    return subprocess.Popen(cmd, cwd=cwd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def test_scheduler_and_workers_as_separate_processes(tmp_path):
    rows = make_corpus(tmp_path)
    info = tmp_path / "scheduler.json"
    procs = []
    log = open(tmp_path / "dask.log", "w")
    try:
        procs.append(_start(["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                             "--scheduler-file", str(info)], tmp_path, log))
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert info.exists(), (tmp_path / "dask.log").read_text()
        address = json.loads(info.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        for _ in range(2):
            procs.append(_start(["dask-worker", "--scheduler-file", str(info), "--nthreads", "1",
                                 "--no-dashboard", "--host", "127.0.0.1"], tmp_path, log))
        r = batch(tmp_path, "--scheduler", address)
        assert r.returncode == 0, r.stderr + (tmp_path / "dask.log").read_text()
        assert "20 files: 20 rendered" in r.stdout
        check_outputs(tmp_path, rows)
    finally:
        for p in procs:
            os.killpg(p.pid, signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        log.close()


def test_a_killed_run_resumes_and_redoes_nothing(tmp_path):
    rows = make_corpus(tmp_path, n=40)
    p = subprocess.Popen([PY, "-m", "dunmorel.batch", "manifest.csv", "out", "--workers", "2"], cwd=tmp_path,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and p.poll() is None:
            if sum(out_path(tmp_path, r).exists() for r in rows) >= 3:
                break
            time.sleep(0.01)
    finally:
        os.killpg(p.pid, signal.SIGKILL)  # the batch and its workers, as a power cut would
        p.wait()
    before = {r["input"]: os.stat(out_path(tmp_path, r)) for r in rows if out_path(tmp_path, r).exists()}
    assert before, "no output was written before the kill"

    r = batch(tmp_path, "--workers", "2")
    assert r.returncode == 0, r.stderr
    assert f"40 files: {40 - len(before)} rendered, {len(before)} already complete, 0 failed" in r.stdout
    for name, st in before.items():
        now = os.stat(out_path(tmp_path, next(x for x in rows if x["input"] == name)))
        assert (now.st_ino, now.st_mtime_ns) == (st.st_ino, st.st_mtime_ns), name
    check_outputs(tmp_path, rows)


@pytest.mark.parametrize("manifest, message", [
    ("", "must name the columns"),
    ("file,control\nx.wav,\n", "must name the columns"),
    ("input,colour\nx.wav,red\n", "unknown column"),
    ("input,control,audiogram\nx.wav,c.csv,250:10\n", "not both"),
    ("input,output\nx.wav,../escape.wav\n", "is not inside"),
    ("input,output\nx.wav,same.wav\ny.wav,same.wav\n", "both write"),
])
def test_bad_manifests_are_refused_before_any_work(tmp_path, manifest, message):
    (tmp_path / "manifest.csv").write_text(manifest)
    r = batch(tmp_path)
    assert r.returncode == 1
    assert r.stderr.startswith("dunmorel.batch: ") and message in r.stderr, r.stderr
    assert not (tmp_path / "out").exists()
