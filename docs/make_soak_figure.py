#!/usr/bin/python3
"""Draws docs/soak-memory.png from a soak run's memory samples.

    /usr/bin/python3 docs/make_soak_figure.py [RSS_CSV]     (default: build/soak/rss.csv)

RSS_CSV is what scripts/soak.sh writes: seconds, RSS and peak RSS in KiB, CPU seconds, threads
and open files of the player, every 10 s. The figure shows RSS and open files over the run; a
leak shows as a rising line.
"""

import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

DOCS = os.path.dirname(os.path.abspath(__file__))


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(DOCS), "build",
                                                              "soak", "rss.csv")
    with open(path) as f:
        rows = list(csv.DictReader(f))
    if len(rows) < 2:
        sys.exit(f"make_soak_figure.py: {path}: fewer than two samples")
    minutes = [float(r["seconds"]) / 60 for r in rows]
    rss = [int(r["rss_kib"]) / 1024 for r in rows]
    files = [int(r["open_files"]) for r in rows]
    cpu = [float(r["cpu_seconds"]) for r in rows]

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 5), sharex=True,
                                      gridspec_kw={"height_ratios": [2, 1]})
    top.plot(minutes, rss, color="tab:blue")
    top.set_ylabel("RSS (MiB)")
    top.set_ylim(0, max(rss) * 1.3)
    top.grid(alpha=0.3)
    top.set_title(f"Player under control.csv rewritten every 10 ms: {minutes[-1]:.0f} min, "
                  f"RSS {rss[0]:.1f} to {rss[-1]:.1f} MiB, CPU {cpu[-1] / (minutes[-1] * 60) * 100:.0f} %",
                  fontsize=10)
    bottom.plot(minutes, files, color="tab:green")
    bottom.set_ylabel("open files")
    bottom.set_ylim(0, max(files) * 1.5)
    bottom.set_xlabel("minutes")
    bottom.grid(alpha=0.3)
    fig.tight_layout()
    out = os.path.join(DOCS, "soak-memory.png")
    fig.savefig(out, dpi=100)
    print(out)


if __name__ == "__main__":
    main()
