#!/usr/bin/python3
"""Regenerates the figures in docs/ from a built tree.

    /usr/bin/python3 docs/make_figures.py [BUILD_DIR]     (default: build)

Builds nothing: it runs BUILD_DIR/bin/dunmorel-figure-data (filter responses and level
curves as CSV) and BUILD_DIR/bin/dunmorel-render (samples/speech.wav, neutral and with a
sloping loss), each in a temporary folder, and draws four PNGs next to this script. The
renderer finds its default gain tables in BUILD_DIR/share/dunmorel by itself.
"""

import csv
import io
import math
import os
import subprocess
import sys
import tempfile
import wave

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402  (comes with matplotlib)

DOCS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(DOCS)
SPEECH = os.path.join(REPO, "samples", "speech.wav")

FIGSIZE = (12, 7)  # inches at DPI: 1200 x 700 pixels
DPI = 100
FULL_SCALE = 32767.0
PLAY_VOLUME_DB = 20.0 * math.log10(4.0)  # the queue's volume on the way to the device


def fail(message):
    print(f"make_figures.py: {message}", file=sys.stderr)
    sys.exit(1)


def run(cmd, cwd):
    result = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        detail = (result.stderr or result.stdout).strip().splitlines()
        fail(f"{os.path.basename(cmd[0])} failed ({result.returncode}): "
             f"{detail[-1] if detail else 'no message'}")


def read_columns(path):
    """CSV with a header line -> dict of column name -> numpy array (numbers) or list."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header, body = rows[0], rows[1:]
    columns = {}
    for i, name in enumerate(header):
        values = [r[i] for r in body]
        try:
            columns[name] = np.array([float(v) for v in values])
        except ValueError:
            columns[name] = values
    return columns


def centre_frequencies():
    """The 25 channel centres, for the labels of control.csv (only their position counts)."""
    erb = lambda f: 21.4 * math.log10(0.00437 * f + 1.0)  # noqa: E731
    lo, hi = erb(100.0), erb(8000.0)
    step = (hi - lo) / 24.0
    return [(10.0 ** ((i * step + lo) / 21.4) - 1.0) / 0.00437 for i in range(25)]


def write_control(path, lr, rfs, losses):
    with open(path, "w") as f:
        f.write(f"LR = {lr}\nRFS = {rfs}\n")
        for fc, hl in zip(centre_frequencies(), losses):
            f.write(f"{int(fc)} Hz = {hl}\n")


def sloping_loss():
    """10 dB at 100 Hz rising to 55 dB at 8000 Hz, linear in log frequency, whole dB."""
    return [int(round(10.0 + 45.0 * math.log(fc / 100.0) / math.log(80.0)))
            for fc in centre_frequencies()]


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            fail(f"{path}: expected 16-bit mono")
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
    return x, rate


def render(build, workdir, name, lr, rfs, losses):
    folder = os.path.join(workdir, f"render-{name}")
    os.makedirs(folder)
    write_control(os.path.join(folder, "control.csv"), lr, rfs, losses)
    out = os.path.join(folder, "out.wav")
    run([os.path.join(build, "bin", "dunmorel-render"), "--no-log", SPEECH, out], cwd=folder)
    return read_wav(out)


def save(fig, name):
    """PNG with a 256-colour palette: a third of the size of full colour, and nothing in these
    figures needs more colours (the spectrogram's colour map has 40 steps)."""
    buffer = io.BytesIO()
    fig.savefig(buffer, dpi=DPI, format="png")
    plt.close(fig)
    buffer.seek(0)
    image = Image.open(buffer).convert("RGB")
    image.quantize(colors=256, method=Image.Quantize.FASTOCTREE).save(
        os.path.join(DOCS, name), optimize=True)
    print(f"wrote docs/{name}")


def figure_gammachirp(data):
    resp = read_columns(os.path.join(data, "gammachirp_responses.csv"))
    filt = read_columns(os.path.join(data, "gammachirp_filters.csv"))
    f = resp["freq_hz"]
    n = len(filt["fc_hz"])
    colours = plt.cm.viridis(np.linspace(0.0, 0.92, n))
    fig, ax = plt.subplots(figsize=FIGSIZE)
    for k in range(n):
        ax.semilogx(f, resp[f"filter_{k}_db"], color=colours[k], lw=1.1)
    ax.plot(filt["measured_peak_hz"], filt["peak_db"], "o", ms=4, mfc="none", mec="black",
            label="measured peak")
    at_fc = [np.interp(math.log(fc), np.log(f), resp[f"filter_{k}_db"])
             for k, fc in enumerate(filt["fc_hz"])]
    ax.plot(filt["fc_hz"], at_fc, "v", ms=5, color="crimson",
            label="centre frequency fc, on its curve")
    ax.set_xlim(50, 16000)
    ax.set_ylim(-70, 4)
    ax.set_xlabel("frequency (Hz)")
    ax.set_ylabel("magnitude (dB re input)")
    ax.set_title(f"The {n} passive gammachirp analysis filters, fc 100 Hz to "
                 f"{filt['fc_hz'][-1]:.0f} Hz (the last one only feeds a level estimate)")
    ax.grid(True, which="both", alpha=0.3)
    ticks = [50, 100, 200, 500, 1000, 2000, 5000, 10000, 16000]
    ax.set_xticks(ticks)
    ax.set_xticklabels([str(t) for t in ticks])
    sm = plt.cm.ScalarMappable(cmap=plt.cm.viridis, norm=plt.Normalize(0, n - 1))
    cbar = fig.colorbar(sm, ax=ax, pad=0.01)
    cbar.set_label("filter number k (0 = 100 Hz, 24 = 8000 Hz)")
    ax.legend(loc="lower center")
    fig.tight_layout()
    save(fig, "gammachirp-responses.png")


def figure_compensation(data):
    lev = read_columns(os.path.join(data, "compensation_levels.csv"))
    des = read_columns(os.path.join(data, "compensation_designs.csv"))
    ch = read_columns(os.path.join(data, "compensation_channel.csv"))
    channel = int(ch["channel"][0])
    fp = ch["fp_hz"][0]
    rate = ch["dec_rate_hz"][0]
    f = lev["freq_hz"]
    levels = [int(v) for v in des["level_db"]]
    colours = plt.cm.plasma(np.linspace(0.0, 0.85, len(levels)))
    fig, ax = plt.subplots(figsize=FIGSIZE)
    for colour, level, centre in zip(colours, levels, des["centre_hz"]):
        ax.plot(f, lev[f"L{level}_db"], color=colour, lw=1.6, label=f"L = {level} dB")
        if centre <= f[-1]:
            ax.plot([centre], [0.0], "o", color=colour, ms=6, mec="black", mew=0.6)
    ax.plot([], [], "o", color="grey", mec="black", mew=0.6, label="design centre (gain 1)")
    for level, centre in zip(levels, des["centre_hz"]):
        if centre > f[-1]:
            ax.annotate(f"L = {level} dB: centre {centre:.0f} Hz lies above {f[-1]:.0f} Hz",
                        xy=(f[-1], 0.0), xytext=(f[-1] - 20.0, 8.0), ha="right", fontsize=9,
                        arrowprops=dict(arrowstyle="->", lw=0.8))
    ax.axvline(fp, color="black", ls="--", lw=1, label=f"gammachirp peak fp = {fp:.0f} Hz")
    ax.axvline(1000.0, color="grey", ls=":", lw=1, label="1000 Hz")
    ax.axhline(0.0, color="black", lw=0.6)
    ax.set_xlim(0, f[-1])
    ax.set_ylim(-30, 35)
    ax.set_xlabel(f"frequency (Hz), up to the decimated Nyquist frequency {f[-1]:.0f} Hz")
    ax.set_ylabel("magnitude x design gain (dB)")
    ax.set_title(f"Signal-path compensation filter of channel {channel} "
                 f"(fc {ch['fc_hz'][0]:.0f} Hz) at seven levels; "
                 f"decimated by {int(ch['dec_factor'][0])} to {rate:.0f} Hz")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right", ncol=2)
    fig.tight_layout()
    save(fig, "compensation-filter-levels.png")


def figure_level_curves(data):
    c = read_columns(os.path.join(data, "level_curves.csv"))
    names = list(dict.fromkeys(c["setting"]))
    styles = {
        "neutral unit tables": ("grey", "x"),
        "neutral": ("black", "o"),
        "LR=1 HL=30": ("tab:blue", "s"),
        "LR=1 HL=50": ("tab:red", "^"),
        "RFS=1 HL=40": ("tab:green", "D"),
    }
    floor = -120.0
    fig, ax = plt.subplots(figsize=FIGSIZE)
    ax.plot([-95, 5], [-95, 5], color="grey", ls="--", lw=1, label="output = input (slope 1)")
    labels = {
        "neutral unit tables": "neutral, unit gain tables (the filterbank uncalibrated)",
        "neutral": "neutral (LR 0, RFS 0, HL 0)",
        "LR=1 HL=30": "loudness recruitment, HL 30 dB everywhere",
        "LR=1 HL=50": "loudness recruitment, HL 50 dB everywhere",
        "RFS=1 HL=40": "reduced frequency selectivity, HL 40 dB (LR 0)",
    }
    silent_labelled = False
    for offset, name in enumerate(names):
        rows = [i for i, s in enumerate(c["setting"]) if s == name]
        x = c["input_dbfs"][rows]
        y = c["output_dbfs"][rows] + PLAY_VOLUME_DB
        colour, marker = styles.get(name, ("tab:purple", "x"))
        sounding = np.isfinite(y)
        # Markers every 5 dB of nominal input; the line joins the 1 dB steps.
        every = [i for i, v in enumerate(c["input_dbfs_nominal"][rows][sounding]) if v % 5 == 0]
        ax.plot(x[sounding], y[sounding], color=colour, marker=marker, ms=5, lw=1.5,
                markevery=every, label=labels.get(name, name))
        if (~sounding).any():
            ax.plot(x[~sounding], np.full((~sounding).sum(), floor + 2.0 + 3.0 * offset), "|",
                    color=colour, ms=6,
                    label=None if silent_labelled
                    else "silent output (all samples 0), in the colour of its setting")
            silent_labelled = True
    ax.set_xlim(-92, 2)
    ax.set_ylim(floor, 0)
    ax.set_xlabel("input level of the 1 kHz tone (dBFS, RMS re a full-scale sine)")
    ax.set_ylabel("heard level (dBFS at the device, playback volume 4 included; RMS after the onset)")
    ax.set_title("Input/heard level curves of the whole processor for a 1 kHz tone "
                 "(installed gain tables, and unit tables for comparison)")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left")
    fig.tight_layout()
    save(fig, "level-curves.png")


def read_table(path):
    with open(path) as f:
        return np.array([[float(v) for v in line.split(",")] for line in f if line.strip()])


def figure_gain_tables():
    rows = [0, 1, 10, 20, 30, 40, 57]
    colours = plt.cm.viridis(np.linspace(0.0, 0.9, len(rows) - 1))
    fig, axes = plt.subplots(1, 2, figsize=FIGSIZE, sharey=True)
    for ax, name, title in zip(axes, ("gainSmall.csv", "gainLarge.csv"),
                               ("gainSmall.csv (channels below 500 Hz)",
                                "gainLarge.csv (channels from 500 Hz)")):
        table = 20.0 * np.log10(read_table(os.path.join(REPO, "data", name)))
        levels = np.arange(table.shape[1])
        ax.plot(levels, table[0], color="black", lw=2.2, label="row 0 (RFS off, any loss)")
        for colour, r in zip(colours, rows[1:]):
            ax.plot(levels, table[r], color=colour, lw=1.2, label=f"row {r} (RFS on, HL {r} dB)")
        ax.axhline(0.0, color="grey", lw=0.8)
        ax.set_title(title)
        ax.set_xlabel("level estimated in the channel (dB, the column of the table)")
        ax.set_xlim(0, 120)
        ax.grid(True, alpha=0.3)
    axes[0].set_ylabel("gain (dB)")
    axes[1].legend(loc="upper left", fontsize=9)
    fig.suptitle("The installed gain tables (data/, made by scripts/calibrate.sh); "
                 "unit tables would be 0 dB everywhere")
    fig.tight_layout()
    save(fig, "gain-tables.png")


def figure_deviation(data):
    c = read_columns(os.path.join(data, "deviation.csv"))
    panels = [(0, 0, "neutral (LR 0, RFS 0, HL 0)"), (1, 20, "RFS 1, HL 20 dB, LR 0"),
              (1, 40, "RFS 1, HL 40 dB, LR 0")]
    freqs = np.unique(c["freq_hz"])
    levels = np.unique(c["level_db"])
    fig, axes = plt.subplots(1, len(panels), figsize=FIGSIZE, sharey=True, layout="constrained")
    cmap = plt.get_cmap("RdBu_r", 20)  # 0.5 dB per colour
    for ax, (rfs, hl, title) in zip(axes, panels):
        keep = (c["rfs"] == rfs) & (c["hl"] == hl)
        grid = np.full((len(levels), len(freqs)), np.nan)
        for f, L, d in zip(c["freq_hz"][keep], c["level_db"][keep], c["deviation_db"][keep]):
            grid[np.searchsorted(levels, L), np.searchsorted(freqs, f)] = d
        image = ax.pcolormesh(freqs, levels, grid, cmap=cmap, vmin=-5, vmax=5, shading="nearest")
        ax.contour(freqs, levels, np.abs(grid), levels=[2.0], colors="black", linewidths=0.8)
        lo, hi = (250, 4000) if rfs == 0 else (500, 4000)
        bottom = 30 if rfs == 0 else 40
        ax.plot([lo, hi, hi, lo, lo], [bottom, bottom, 85, 85, bottom], color="black", ls="--",
                lw=1.0)
        ax.set_xscale("log")
        ax.set_xticks([250, 500, 1000, 2000, 4000, 8000])
        ax.set_xticklabels(["250", "500", "1k", "2k", "4k", "8k"])
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("tone frequency (Hz)")
    axes[0].set_ylabel("input level (dB re one sample unit RMS; 87.3 = full-scale sine)")
    cbar = fig.colorbar(image, ax=axes, pad=0.01, aspect=30)
    cbar.set_label("heard minus input level (dB); black line: 2 dB off")
    fig.suptitle("Remaining deviation with the installed tables, tones on a sixth-octave x 5 dB "
                 "grid (dashed: the range the tables aim at)")
    save(fig, "calibration-deviation.png")


def spectrogram_db(x, rate, size=512, hop=128):
    """Magnitude in dB re a full-scale sine; Hann window, 16 ms at 32000 Hz."""
    window = np.hanning(size)
    frames = 1 + max(0, (len(x) - size) // hop)
    idx = np.arange(size)[None, :] + hop * np.arange(frames)[:, None]
    magnitude = np.abs(np.fft.rfft(x[idx] * window, axis=1))
    ref = FULL_SCALE * window.sum() / 2.0
    db = 20.0 * np.log10(np.maximum(magnitude / ref, 1e-12))
    times = (np.arange(frames) * hop + size / 2) / rate
    freqs = np.fft.rfftfreq(size, 1.0 / rate)
    return db.T, times, freqs


def figure_spectrograms(signals):
    panels = [(title, *spectrogram_db(x, rate)) for title, (x, rate) in signals]
    top = math.ceil(max(s[1].max() for s in panels) / 10.0) * 10.0
    vmin, vmax = top - 80.0, top
    fmax = 12000.0
    cmap = plt.get_cmap("magma", 40)  # 2 dB per colour
    fig, axes = plt.subplots(len(panels), 1, figsize=FIGSIZE, sharex=True,
                             layout="constrained")
    for ax, (title, db, times, freqs) in zip(axes, panels):
        keep = freqs <= fmax
        image = ax.imshow(db[keep], origin="lower", aspect="auto", cmap=cmap, vmin=vmin,
                          vmax=vmax, interpolation="nearest",
                          extent=[times[0], times[-1], freqs[0] / 1000.0,
                                  freqs[keep][-1] / 1000.0])
        ax.set_title(title, fontsize=10)
        ax.set_ylabel("frequency (kHz)")
    axes[-1].set_xlabel("time (s)")
    cbar = fig.colorbar(image, ax=axes, pad=0.01, aspect=30)
    cbar.set_label("level (dB re full-scale sine), same scale in all three")
    fig.suptitle("samples/speech.wav: input and simulator output "
                 "(Hann window 16 ms, hop 4 ms)")
    save(fig, "speech-sonograms.png")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    if len(sys.argv) > 2:
        fail("usage: make_figures.py [BUILD_DIR]")
    for program in ("dunmorel-figure-data", "dunmorel-render"):
        if not os.access(os.path.join(build, "bin", program), os.X_OK):
            fail(f"{os.path.join(build, 'bin', program)} not found: build the project first")
    if not os.path.isfile(SPEECH):
        fail(f"{SPEECH} not found")

    with tempfile.TemporaryDirectory(prefix="dunmorel-figures-") as tmp:
        data = os.path.join(tmp, "data")
        run([os.path.join(build, "bin", "dunmorel-figure-data"), data], cwd=tmp)
        figure_gammachirp(data)
        figure_compensation(data)
        figure_level_curves(data)
        figure_gain_tables()
        figure_deviation(data)

        slope = sloping_loss()
        neutral = render(build, tmp, "neutral", 0, 0, [0] * 25)
        sloping = render(build, tmp, "sloping", 1, 1, slope)
        figure_spectrograms([
            ("input", read_wav(SPEECH)),
            ("output, neutral settings (LR 0, RFS 0, HL 0)", neutral),
            (f"output, sloping loss (LR 1, RFS 1, HL {slope[0]} dB at 100 Hz rising to "
             f"{slope[-1]} dB at 8000 Hz)", sloping),
        ])


if __name__ == "__main__":
    main()
