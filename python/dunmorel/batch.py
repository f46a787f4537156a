"""Renders a whole corpus on Dask: every row of a manifest through dunmorel-render's processor.

    /usr/bin/python3 -m dunmorel.batch MANIFEST.csv OUTDIR [--scheduler tcp://HOST:8786]

MANIFEST.csv has a header row and the columns
    input      the sound file (any format the renderer reads), relative to the manifest's folder
               or absolute
    control    (optional) a control file for this row, relative to the manifest's folder
    audiogram  (optional) instead of a control file: "250:10 500:15 1000:30 ..." in dB HL,
               read as dunmorel-audiogram reads it (LR and RFS on)
    output     (optional) where to write it, relative to OUTDIR; by default the input's path
               relative to the folder that holds all inputs, with the extension .wav, so the
               corpus keeps its folder structure
A row with neither control nor audiogram is rendered with the neutral settings.

Every output is written atomically (the renderer writes a temporary file and renames it), so
an output that exists is complete: a run that was interrupted is simply started again and
renders only what is missing (--force renders everything again). A row that fails is written
with its reason to OUTDIR/failures.csv and the run goes on. The last line sums the run up; the
exit status is 0 when no row failed, 1 when some did, 2 for a usage error.

Without --scheduler the run starts a local cluster of one single-threaded worker process per
core (--workers N for another count), on the loopback interface only.
"""

import argparse
import csv
import logging
import os
import sys
import tempfile
import time

PROG = "dunmorel.batch"


class ManifestError(Exception):
    pass


def read_manifest(path):
    """The rows of the manifest as dicts with absolute 'input', 'output' (relative), and
    'control' / 'audiogram' (or None)."""
    base = os.path.dirname(os.path.abspath(path))
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.DictReader(f)
            if reader.fieldnames is None or "input" not in reader.fieldnames:
                raise ManifestError(f"{path}: the first line must name the columns, among them 'input'")
            unknown = set(reader.fieldnames) - {"input", "control", "audiogram", "output"}
            if unknown:
                raise ManifestError(f"{path}: unknown column(s) {', '.join(sorted(unknown))}"
                                    " (input, control, audiogram, output)")
            rows = []
            for n, r in enumerate(reader, start=2):
                src = (r.get("input") or "").strip()
                if not src:
                    raise ManifestError(f"{path}: line {n}: no input")
                control = (r.get("control") or "").strip() or None
                audiogram = (r.get("audiogram") or "").strip() or None
                if control and audiogram:
                    raise ManifestError(f"{path}: line {n}: give a control file or an audiogram, not both")
                rows.append({
                    "line": n,
                    "input": os.path.normpath(os.path.join(base, src)),
                    "control": os.path.normpath(os.path.join(base, control)) if control else None,
                    "audiogram": audiogram,
                    "output": (r.get("output") or "").strip() or None,
                })
    except OSError as e:
        raise ManifestError(f"{path}: {e.strerror}") from e
    except (UnicodeDecodeError, csv.Error) as e:
        raise ManifestError(f"{path}: not a CSV text file: {e}") from e
    if not rows:
        raise ManifestError(f"{path}: no rows")
    return rows


def plan_outputs(rows, outdir):
    """Gives every row its absolute output path inside outdir, keeping the corpus's folder
    structure; refuses outputs that would leave outdir or that two rows share."""
    outdir = os.path.abspath(outdir)
    try:
        root = os.path.commonpath([os.path.dirname(r["input"]) for r in rows])
    except ValueError:
        root = os.sep
    seen = {}
    for r in rows:
        rel = r["output"]
        if rel is None:
            rel = os.path.splitext(os.path.relpath(r["input"], root))[0] + ".wav"
        target = os.path.normpath(os.path.join(outdir, rel))
        if os.path.isabs(rel) or os.path.commonpath([outdir, target]) != outdir or target == outdir:
            raise ManifestError(f"line {r['line']}: output {rel} is not inside {outdir}")
        if target in seen:
            raise ManifestError(f"lines {seen[target]} and {r['line']}: both write {target}")
        seen[target] = r["line"]
        r["target"] = target
    return rows


def render_one(row, as_played=False):
    """Runs on a worker: renders one row. Returns (status, row line, reason): status is
    'rendered', 'complete' (the output was already there) or 'failed'."""
    import dunmorel  # on the worker

    target = row["target"]
    if os.path.exists(target):
        return ("complete", row["line"], "")
    try:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if row["audiogram"]:
            control = {"audiogram": row["audiogram"]}
        else:
            control = row["control"]
        dunmorel.render(row["input"], target, control=control, log=False, as_played=as_played)
        return ("rendered", row["line"], "")
    except Exception as e:  # every failure of a row is recorded; the run goes on
        return ("failed", row["line"], str(e) or type(e).__name__)


class Progress:
    """One line on a terminal, rewritten in place; nothing when stderr is not a terminal."""

    def __init__(self, total, stream=sys.stderr):
        self.total, self.done, self.stream = total, 0, stream
        self.on = stream.isatty()
        self.start = time.monotonic()
        self.last = 0.0

    def step(self, final=False):
        self.done += 0 if final else 1
        if not self.on:
            return
        now = time.monotonic()
        if not final and now - self.last < 0.1 and self.done != self.total:
            return
        self.last = now
        width = 30
        frac = self.done / self.total if self.total else 1.0
        bar = "#" * int(frac * width) + "-" * (width - int(frac * width))
        rate = self.done / (now - self.start) if now > self.start else 0.0
        self.stream.write(f"\r[{bar}] {self.done}/{self.total} files  {rate:.1f} files/s")
        if final:
            self.stream.write("\n")
        self.stream.flush()


def write_failures(outdir, failures):
    """OUTDIR/failures.csv: this run's failed rows, replaced atomically; removed when none failed."""
    path = os.path.join(outdir, "failures.csv")
    if not failures:
        if os.path.isfile(path):
            os.remove(path)
        return path
    fd, tmp = tempfile.mkstemp(dir=outdir, prefix=".failures.", suffix=".csv")
    with os.fdopen(fd, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["line", "input", "output", "reason"])
        for r, reason in failures:
            w.writerow([r["line"], r["input"], r["target"], reason])
    os.replace(tmp, path)
    return path


def run(manifest, outdir, scheduler=None, workers=None, as_played=False, force=False, out=sys.stdout):
    from distributed import Client, LocalCluster, as_completed

    rows = plan_outputs(read_manifest(manifest), outdir)
    os.makedirs(outdir, exist_ok=True)
    if force:
        for r in rows:
            if os.path.isfile(r["target"]):
                os.remove(r["target"])
    todo = [r for r in rows if not os.path.exists(r["target"])]
    complete = len(rows) - len(todo)
    rendered, failures = 0, []
    start = time.monotonic()
    if todo:
        cluster = None
        if scheduler:
            client = Client(scheduler)
        else:
            n = workers or os.cpu_count() or 1
            # The cluster's own log lines (workers' heartbeats and closed connections while it
            # shuts down) are not the user's business: failures come back through the futures.
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None,
                                   silence_logs=logging.CRITICAL)
            client = Client(cluster)
        try:
            futures = {client.submit(render_one, r, as_played, key=f"dunmorel-{r['line']}-{r['target']}",
                                     pure=False): r for r in todo}
            progress = Progress(len(todo))
            for fut in as_completed(list(futures)):
                row = futures[fut]
                try:
                    status, _, reason = fut.result()
                except Exception as e:  # a worker that died takes its row with it
                    status, reason = "failed", f"worker lost: {e}"
                if status == "rendered":
                    rendered += 1
                elif status == "complete":
                    complete += 1
                else:
                    failures.append((row, reason))
                progress.step()
            progress.step(final=True)
        finally:
            logging.getLogger("distributed").setLevel(logging.CRITICAL)
            client.close()
            if cluster is not None:
                cluster.close()
    failures.sort(key=lambda f: f[0]["line"])
    fpath = write_failures(outdir, failures)
    seconds = time.monotonic() - start
    line = (f"{PROG}: {len(rows)} files: {rendered} rendered, {complete} already complete, "
            f"{len(failures)} failed in {seconds:.1f} s")
    if failures:
        line += f" (reasons in {fpath})"
    print(line, file=out, flush=True)
    return 1 if failures else 0


def main(argv=None):
    p = argparse.ArgumentParser(prog=f"python3 -m {PROG}",
                                description="Render every file of a manifest through the hearing-loss "
                                            "simulator, on a Dask cluster.",
                                epilog=__doc__.split("\n\n", 1)[1],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("manifest", help="CSV with the columns input and optionally control, audiogram, output")
    p.add_argument("outdir", help="folder for the outputs (created when missing)")
    p.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786")
    p.add_argument("--workers", type=int, help="local worker processes (default: one per core)")
    p.add_argument("--as-played", action="store_true", help="write the player's stream, as dunmorel-render --as-played")
    p.add_argument("--force", action="store_true", help="render every row again, also those already complete")
    a = p.parse_args(argv)
    if a.workers is not None and a.workers < 1:
        p.error("--workers must be at least 1")
    try:
        return run(a.manifest, a.outdir, a.scheduler, a.workers, a.as_played, a.force)
    except ManifestError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted; the outputs written so far are complete, run again to finish",
              file=sys.stderr)
        return 130
    except OSError as e:
        print(f"{PROG}: {e.filename or a.outdir}: {e.strerror}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
