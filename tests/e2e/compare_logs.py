#!/usr/bin/python3
"""Checks that the offline renderer processed a file exactly as the player did.

Both programs log every processed block to output.csv ("%d, " per sample). The renderer
processes blocks 0..nFull (nFull = floor(frames / 2048)): every full block and the final short
one, once. The player processes the same blocks in the same order, and after the final block
it may process it again for each buffer that comes back after the stop, at most two more (three
buffers circulate, and the one holding the final block is never queued). So the renderer's log
must be exactly nFull + 1 blocks long and equal, value for value, to the start of the player's,
which may go on by at most two whole blocks.

usage: compare_logs.py render/output.csv player/output.csv frames
Exit status: 0 match, 1 mismatch (one line says what).
"""
import sys

import numpy as np

from compare_playback import BLOCK, read_log

MAX_REPEATS = 2


def main():
    if len(sys.argv) != 4:
        print("usage: compare_logs.py render/output.csv player/output.csv frames")
        return 2
    try:
        render = read_log(sys.argv[1])
        player = read_log(sys.argv[2])
    except (OSError, ValueError) as e:
        print(f"FAIL: cannot read the logs: {e}")
        return 1
    frames = int(sys.argv[3])
    blocks = frames // BLOCK + 1

    if render.size != blocks * BLOCK:
        print(f"FAIL: the render logged {render.size} samples; a {frames}-frame file is "
              f"{blocks} blocks of {BLOCK} (every full block and the final one)")
        return 1
    if player.size % BLOCK:
        print(f"FAIL: the player logged {player.size} samples, not a whole number of blocks")
        return 1
    if player.size < render.size:
        print(f"FAIL: the player logged {player.size // BLOCK} blocks, fewer than the "
              f"{blocks} of the file")
        return 1
    repeats = player.size // BLOCK - blocks
    if repeats > MAX_REPEATS:
        print(f"FAIL: the player processed the final block {repeats} more times; "
              f"at most {MAX_REPEATS} buffers can come back after the stop")
        return 1
    diff = np.flatnonzero(player[:render.size] != render)
    if diff.size:
        i = int(diff[0])
        print(f"FAIL: logged sample {i} (block {i // BLOCK}, sample {i % BLOCK}) is {int(render[i])} "
              f"in the render and {int(player[i])} in the player; {diff.size} of {render.size} "
              f"samples differ in {np.unique(diff // BLOCK).size} blocks")
        return 1
    print(f"ok: output.csv identical over all {blocks} blocks both processed "
          f"({np.count_nonzero(render)} non-zero samples); the player repeated the final block "
          f"{repeats} more times")
    return 0


if __name__ == "__main__":
    sys.exit(main())
