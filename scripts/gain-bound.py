#!/usr/bin/python3
"""The best any row 0 of the gain tables can do on the tests' own neutral signals.

    gain-bound.py MODELS START_DIR OUT_DIR [CHECK...]

MODELS is written by `dunmorel-calibrate --bound-models` (the quadratic output model of every
tone and noise that tests/calibration/test_targets.cpp checks with neutral settings, at the
window it measures, and of the bundled speech, whose overall level it checks). Row 0 of both tables (gainSmall: channels below 500 Hz, gainLarge: the
others; 242 entries in dB) is fitted for the smallest largest deviation of the heard level from
the input level, each signal counted in units of its own bound (1 kHz 1.5 dB, 4500 and 5000 Hz
3 dB, the other tones and the noise 2 dB, the speech 0.6 dB), with steps of at most 3 dB between neighbouring
levels and nothing else (no smoothness). The power is a quadratic form in the linear gains, so
the deviation in dB is not linear in the entries: a sequential linear programme linearises it
around the current row (d dev / d dB_j = (M v)_j G_j / q), solves the minimax LP within a trust
region, keeps the step if the true largest deviation falls and shrinks the region if it does
not. It starts from row 0 of START_DIR and writes OUT_DIR/gainSmall.csv and gainLarge.csv: the
tables of START_DIR with row 0 replaced.

Each CHECK (optional) is the output of `dunmorel-calibrate --bound-check DIR` (DIR/check.txt)
for the tables in DIR: the deviations measured on the real output path. Each signal's target is
corrected by the difference between the real path and the model there, averaged over the
checks given, as the calibration corrects its own: the model leaves out the 16-bit output stage,
whose truncation at the level of the quietest tones (30 dB in, 18 dB before the playback volume:
an output amplitude of a dozen units) moves what they read by a tenth of a dB when a table entry
moves a little, so one check alone is a noisy estimate.

A fit to the test itself: it measures a bound, and its tables are never shipped. Deterministic
(HiGHS, one thread, a fixed order).
"""
import os
import sys
import time

import numpy as np
from scipy.optimize import linprog
from scipy.sparse import csr_matrix

LEVELS = 121
ENTRIES = 2 * LEVELS
MAX_STEP_DB = 3.0
VOLUME = 4.0  # the engine's playback volume, in the model as on the device


def load_models(path):
    raw = np.fromfile(path, dtype=np.float64)
    signals = []
    pos = 0
    while pos < raw.size:
        hz, level, phase, aim, in_db, count, k = raw[pos:pos + 7]
        k = int(k)
        pos += 7
        entries = raw[pos:pos + k].astype(np.int64)
        pos += k
        gram = raw[pos:pos + (k + 1) ** 2].reshape(k + 1, k + 1)
        pos += (k + 1) ** 2
        signals.append(dict(hz=hz, level=level, phase=int(phase), aim=aim, in_db=in_db,
                            count=count, entries=entries, gram=gram))
    return signals


def read_table(path):
    return np.array([[float(x) for x in line.split(",")]
                     for line in open(path).read().split("\n") if line.strip()])


def write_table(path, m):
    with open(path, "w") as f:
        for row in m:
            f.write(",".join("%.6g" % x for x in row) + "\n")


def deviations(signals, db, corr, want_grad=False):
    g = 10.0 ** (db / 20.0)
    dev = np.empty(len(signals))
    grads = []
    for i, s in enumerate(signals):
        v = np.concatenate(([1.0], g[s["entries"]]))
        mv = s["gram"] @ v
        q = float(v @ mv)
        dev[i] = 10.0 * np.log10(VOLUME * VOLUME * q / s["count"]) - s["in_db"] + corr[i]
        if want_grad:
            grads.append(mv[1:] * v[1:] / q)
    return (dev, grads) if want_grad else dev


def lp_step(signals, aims, dev, grads, db, radius):
    """The minimax LP of the linearised deviations: unknowns the change of every entry, then t."""
    n = ENTRIES + 1
    rows, cols, vals, rhs = [], [], [], []
    r = 0
    for i, s in enumerate(signals):
        for sign in (1.0, -1.0):  # sign (dev + J step) <= aim t
            rows += [r] * (len(s["entries"]) + 1)
            cols += list(s["entries"]) + [ENTRIES]
            vals += list(sign * grads[i]) + [-aims[i]]
            rhs.append(-sign * dev[i])
            r += 1
    for t in range(2):
        for L in range(LEVELS - 1):
            a, b = t * LEVELS + L, t * LEVELS + L + 1
            step = db[b] - db[a]
            for sign in (1.0, -1.0):  # sign (db_b - db_a + change) <= 3
                rows += [r, r]
                cols += [b, a]
                vals += [sign, -sign]
                rhs.append(MAX_STEP_DB - sign * step)
                r += 1
    a_ub = csr_matrix((vals, (rows, cols)), shape=(r, n))
    c = np.zeros(n)
    c[-1] = 1.0
    bounds = [(-radius, radius)] * ENTRIES + [(0.0, None)]
    res = linprog(c, A_ub=a_ub, b_ub=np.array(rhs), bounds=bounds, method="highs")
    if res.status != 0:
        raise RuntimeError("LP failed: " + res.message)
    return res.x[:ENTRIES], res.x[-1]


def fit(signals, db, corr, log):
    aims = np.array([s["aim"] for s in signals])
    dev, grads = deviations(signals, db, corr, want_grad=True)
    worst = np.max(np.abs(dev) / aims)
    radius = 1.0
    history = [worst]
    for it in range(300):
        try:
            step, predicted = lp_step(signals, aims, dev, grads, db, radius)
        except RuntimeError as e:  # HiGHS gives up now and then on a tiny region
            log("  step %3d: %s" % (it, e))
            radius *= 0.5
            if radius < 1e-3:
                break
            continue
        trial = db + step
        trial_worst = np.max(np.abs(deviations(signals, trial, corr)) / aims)
        gain = worst - trial_worst
        expected = worst - predicted
        if gain > 0:
            db, worst = trial, trial_worst
            dev, grads = deviations(signals, db, corr, want_grad=True)
            if gain > 0.75 * expected:
                radius = min(2.0 * radius, 4.0)
        if gain <= 0 or gain < 0.25 * expected:
            radius = 0.5 * min(radius, np.max(np.abs(step)) + 1e-12)
        history.append(worst)
        log("  step %3d: largest deviation %.5f of the bound (the LP expected %.5f), radius %.3g dB"
            % (it, worst, predicted, radius))
        # Done when a thousandth of a dB is all the region may move, or ten steps gained less
        # than 1e-4 of the bound (0.0002 dB at 2 dB): past that it crawls by millionths a step.
        if radius < 1e-3 or expected < 1e-7 or (len(history) > 10 and history[-11] - worst < 1e-4):
            break
    return db, worst


def group_ranges(signals, dev):
    groups = {"tones 250..4000 Hz (not 1 kHz)": lambda hz: 0 < hz <= 4000 and hz != 1000,
              "1 kHz": lambda hz: hz == 1000, "4500, 5000 Hz": lambda hz: hz > 4000,
              "noise": lambda hz: hz in (0, -1), "speech": lambda hz: hz == -2}
    out = []
    for name, test in groups.items():
        d = [dev[i] for i, s in enumerate(signals) if test(s["hz"])]
        if d:
            out.append("%s: %+.2f .. %+.2f dB" % (name, min(d), max(d)))
    return out


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    start_time = time.time()
    signals = load_models(sys.argv[1])
    small = read_table(sys.argv[2] + "/gainSmall.csv")
    large = read_table(sys.argv[2] + "/gainLarge.csv")
    db = 20.0 * np.log10(np.concatenate((small[0], large[0])))
    corr = np.zeros(len(signals))
    for check in sys.argv[4:]:
        # The tables the check measured stand beside it.
        folder = os.path.dirname(check) or "."
        checked = 20.0 * np.log10(np.concatenate((read_table(folder + "/gainSmall.csv")[0],
                                                  read_table(folder + "/gainLarge.csv")[0])))
        real = np.loadtxt(check)
        if real.shape[0] != len(signals):
            sys.exit("%s does not belong to these models" % check)
        corr += (real[:, 4] - deviations(signals, checked, np.zeros(len(signals)))) / len(sys.argv[4:])
    log = lambda text: print(text, file=sys.stderr, flush=True)
    log("%d signals; start: largest deviation %.4f of the bound"
        % (len(signals), np.max(np.abs(deviations(signals, db, corr)) / [s["aim"] for s in signals])))
    db, worst = fit(signals, db, corr, log)
    small[0] = 10.0 ** (db[:LEVELS] / 20.0)
    large[0] = 10.0 ** (db[LEVELS:] / 20.0)
    write_table(sys.argv[3] + "/gainSmall.csv", small)
    write_table(sys.argv[3] + "/gainLarge.csv", large)
    dev = deviations(signals, db, corr)
    print("model: largest deviation %.4f of the bound; largest step %.3f dB" % (
        worst, max(np.max(np.abs(np.diff(db[:LEVELS]))), np.max(np.abs(np.diff(db[LEVELS:]))))))
    for line in group_ranges(signals, dev):
        print("model: " + line)
    print("fit: %.0f s" % (time.time() - start_time))


if __name__ == "__main__":
    main()
