"""The module gives what dunmorel-render gives, bit for bit, however the signal is cut."""
import numpy as np
import pytest

import dunmorel
from conftest import SETTINGS, control_text, read_wav, render_program, speechlike, write_wav


@pytest.mark.parametrize("name", sorted(SETTINGS))
def test_pieces_of_random_lengths_equal_the_renderer(work, name):
    lr, rfs, losses = SETTINGS[name]
    x = speechlike(7 * 2048 + 333, seed=len(name))
    write_wav(work / "in.wav", x)
    r = render_program(work, work / "in.wav", work / "out.wav", control_text(lr, rfs, losses))
    assert r.returncode == 0, r.stderr
    expected = read_wav(work / "out.wav")
    assert len(expected) == len(x)

    rng = np.random.default_rng(7)
    cuts = np.sort(rng.choice(np.arange(1, len(x)), size=9, replace=False))
    pieces = np.split(x, cuts)
    pieces.insert(3, x[:0])  # an empty piece changes nothing
    for control in (work / "control.csv", {"LR": lr, "RFS": rfs, "HL": losses}):
        sim = dunmorel.Simulator(control=control)
        out = [sim.process(p) for p in pieces] + [sim.flush()]
        np.testing.assert_array_equal(np.concatenate(out), expected)
        assert sim.frames_in == sim.frames_out == len(x)
    np.testing.assert_array_equal(dunmorel.process(x, control={"LR": lr, "RFS": rfs, "HL": losses}), expected)


def test_as_played_order_equals_the_players_stream(work):
    x = speechlike(3 * 2048 + 5, seed=3)
    write_wav(work / "in.wav", x)
    r = render_program(work, work / "in.wav", work / "out.wav", control_text(1, 1, [20] * 25), ["--as-played"])
    assert r.returncode == 0, r.stderr
    sim = dunmorel.Simulator(control=work / "control.csv", order="as_played")
    out = np.concatenate([sim.process(x[:100]), sim.process(x[100:], last=True)])
    np.testing.assert_array_equal(out, read_wav(work / "out.wav"))
    assert len(out) == 3 * 2048


def test_a_settings_change_takes_effect_at_the_next_block_however_the_pieces_fall():
    x = speechlike(8 * 2048, seed=11)
    loss = {"LR": 1, "RFS": 1, "HL": [40] * 25}
    boundary = 4 * 2048  # the change comes once four blocks have been processed

    whole = dunmorel.Simulator()
    a = [whole.process(x[:boundary])]
    whole.set_control(loss)
    a += [whole.process(x[boundary:], last=True)]

    cut = dunmorel.Simulator()
    b = [cut.process(x[:1000]), cut.process(x[1000:boundary])]
    cut.set_control(loss)
    b += [cut.process(x[boundary:boundary + 77]), cut.process(x[boundary + 77:]), cut.flush()]
    a, b = np.concatenate(a), np.concatenate(b)
    np.testing.assert_array_equal(a, b)

    unchanged = dunmorel.process(x)
    # The aligned output of the first four blocks is fixed before the change: everything up to
    # the delay before the boundary is the neutral output; after it, the loss is heard.
    head = boundary - dunmorel.DELAY_FRAMES
    np.testing.assert_array_equal(a[:head], unchanged[:head])
    assert not np.array_equal(a[boundary:], unchanged[boundary:])
    assert cut.settings == {"LR": 1, "RFS": 1, "HL": [40] * 25}


def test_audiogram_settings_equal_their_channel_losses():
    text = "250:10 500:20 1000:30 2000:45 4000:60 8000:70"
    losses = [int(v) for v in dunmorel.channel_losses(text)]
    assert losses[0] == 10 and losses[-1] == 57 and losses == sorted(losses)
    x = speechlike(3 * 2048, seed=5)
    np.testing.assert_array_equal(dunmorel.process(x, control={"audiogram": text}),
                                  dunmorel.process(x, control={"LR": 1, "RFS": 1, "HL": losses}))


@pytest.mark.parametrize("call, error", [
    (lambda: dunmorel.Simulator(control={"HL": [0] * 24}), ValueError),
    (lambda: dunmorel.Simulator(control={"loss": 3}), ValueError),
    (lambda: dunmorel.Simulator(control={"audiogram": "1000:abc"}), ValueError),
    (lambda: dunmorel.Simulator(control="no-such-control.csv"), ValueError),
    (lambda: dunmorel.Simulator(control=42), TypeError),
    (lambda: dunmorel.Simulator(gain_large="no-such-table.csv"), ValueError),
    (lambda: dunmorel.Simulator(order="backwards"), ValueError),
    (lambda: dunmorel.Simulator().process(np.zeros(10, dtype=np.float32)), TypeError),
    (lambda: dunmorel.Simulator().process(np.zeros((2, 10), dtype=np.int16)), ValueError),
    (lambda: dunmorel.Simulator(full_scale_db=float("nan")), ValueError),
    (lambda: dunmorel.Simulator(full_scale_db=float("inf")), ValueError),
    (lambda: dunmorel.Simulator(full_scale_db=39.9), ValueError),
    (lambda: dunmorel.Simulator(full_scale_db=140.5), ValueError),
    (lambda: dunmorel.Simulator(full_scale_db=[100]), TypeError),
    (lambda: dunmorel.render("in.wav", "out.wav", full_scale_db=200), ValueError),
    (lambda: dunmorel.Simulator(threads=0), ValueError),
    (lambda: dunmorel.Simulator(threads=15), ValueError),
    (lambda: dunmorel.Simulator(threads=2.0), TypeError),
    (lambda: dunmorel.Simulator(threads=True), TypeError),
    (lambda: dunmorel.render("in.wav", "out.wav", threads=-1), ValueError),
])
def test_bad_arguments_raise(call, error):
    with pytest.raises(error):
        call()


def test_an_invalid_gain_table_raises_with_its_fault(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("1,2\n")
    with pytest.raises(ValueError, match=r"bad\.csv: line 1, column 3: has 2 values, not 121"):
        dunmorel.Simulator(gain_large=bad)


def test_a_flushed_simulator_takes_no_more_samples():
    sim = dunmorel.Simulator()
    assert len(sim.process(np.zeros(10, dtype=np.int16), last=True)) == 10
    with pytest.raises(ValueError):
        sim.process(np.zeros(10, dtype=np.int16))


def test_render_equals_the_program_and_fails_with_its_message(work):
    x = speechlike(2 * 2048 + 9, seed=2)
    write_wav(work / "in.wav", x)
    lr, rfs, losses = SETTINGS["both_notch"]
    assert render_program(work, work / "in.wav", work / "a.wav", control_text(lr, rfs, losses)).returncode == 0
    dunmorel.render(work / "in.wav", work / "b.wav", control=work / "control.csv")
    np.testing.assert_array_equal(read_wav(work / "b.wav"), read_wav(work / "a.wav"))
    assert not (work / "output.csv").exists()  # log=False writes no log

    (work / "bad.wav").write_bytes(b"RIFF....WAVEfmt garbage")
    r = render_program(work, work / "bad.wav", work / "c.wav")
    assert r.returncode == 1
    with pytest.raises(dunmorel.DunmorelError) as e:
        dunmorel.render(work / "bad.wav", work / "d.wav")
    assert str(e.value) == r.stderr.strip().splitlines()[-1]
    assert not (work / "d.wav").exists()


def test_full_scale_equals_the_renderers_and_counts_what_it_clips(work):
    """At 105 dB SPL the input is scaled by g = 10^(17.7 / 20): the samples whose product rounds
    beyond 16 bits are clipped and counted; the silence padding the end clips nothing."""
    x = speechlike(3 * 2048 + 17, seed=5)
    write_wav(work / "in.wav", x)
    lr, rfs, losses = SETTINGS["both_notch"]
    r = render_program(work, work / "in.wav", work / "a.wav", control_text(lr, rfs, losses),
                       ["--full-scale-db", "105"])
    assert r.returncode == 0, r.stderr
    expected = read_wav(work / "a.wav")
    sim = dunmorel.Simulator(control=work / "control.csv", full_scale_db=105)
    out = np.concatenate([sim.process(x[:1000]), sim.process(x[1000:], last=True)])
    np.testing.assert_array_equal(out, expected)
    g = 10 ** ((105 - 87.3) / 20)
    scaled = x.astype(np.float64) * g
    clipped = int(np.sum((scaled >= 32767.5) | (scaled < -32768.5)))
    assert 0 < sim.input_clipped == clipped
    dunmorel.render(work / "in.wav", work / "b.wav", control=work / "control.csv", full_scale_db=105)
    np.testing.assert_array_equal(read_wav(work / "b.wav"), expected)
    # None is the model's own scale, exactly as 87.3.
    np.testing.assert_array_equal(dunmorel.process(x, control=work / "control.csv", full_scale_db=87.3),
                                  dunmorel.process(x, control=work / "control.csv"))



def test_threads_give_the_same_output_as_one(work):
    x = speechlike(6 * 2048 + 33, seed=8)
    write_wav(work / "in.wav", x)
    lr, rfs, losses = SETTINGS["both_notch"]
    control = {"LR": lr, "RFS": rfs, "HL": list(losses)}
    one = dunmorel.process(x, control=control)
    for threads in (2, 4):
        sim = dunmorel.Simulator(control=control, threads=threads)
        out = np.concatenate([sim.process(x[:5000]), sim.process(x[5000:], last=True)])
        np.testing.assert_array_equal(out, one)
    dunmorel.render(work / "in.wav", work / "a.wav", control=control)
    dunmorel.render(work / "in.wav", work / "b.wav", control=control, threads=3)
    np.testing.assert_array_equal(read_wav(work / "b.wav"), read_wav(work / "a.wav"))
    with pytest.raises(ValueError, match=r'threads "0" is out of range: 1 to 14 threads'):
        dunmorel.Simulator(threads=0)


def test_other_threads_run_while_a_simulator_processes():
    # Another thread's piece of Python work, started as the call begins, ends before the call
    # has returned only if the GIL is released through it. Held, the thread could start only
    # once the call was over, and the caller, getting the GIL back within a switch interval,
    # would note the return long before the thread's work (tens of ms) was done.
    import threading
    import time

    x = speechlike(800 * 2048, seed=5)  # about half a second of processing
    sim = dunmorel.Simulator(control={"LR": 1, "RFS": 1, "HL": [30] * 25})
    go = threading.Event()
    finished = []

    def work():
        go.wait()
        n = 0
        for i in range(1_000_000):
            n += i
        finished.append(time.monotonic())

    t = threading.Thread(target=work)
    t.start()
    go.set()
    y = sim.process(x, last=True)
    returned = time.monotonic()
    t.join()
    assert len(y) == len(x)
    assert finished[0] < returned, "the other thread could not run while the simulator processed"
