#!/usr/bin/env python3
"""A receiving application in Python: once a second it prints the frames received
and the RMS of each channel; --seconds N ends it after N seconds (Ctrl-C, or
closing its window, sooner). Start it, then the sender (tolvane) streams into it."""
import argparse
import math
import time

import tolvane

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("--seconds", type=float, default=None, help="end after this many seconds")
args = parser.parse_args()
with tolvane.Receiver(title="Tolvane Python receiver", show_window=True) as receiver:
    squares, frames, next_print = [0.0] * 4, 0, time.monotonic() + 1.0
    for block in receiver.blocks(seconds=args.seconds):
        squares = [s + r * r * block.frame_count for s, r in zip(squares, block.rms())]
        frames += block.frame_count
        if time.monotonic() >= next_print:
            rms = " ".join("%.3f" % math.sqrt(s / frames) for s in squares)
            print("%d frames received, RMS per channel %s" % (receiver.status().frames_received, rms), flush=True)
            squares, frames, next_print = [0.0] * 4, 0, time.monotonic() + 1.0
