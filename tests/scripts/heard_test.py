#!/usr/bin/env python3
"""scripts/heard.py's reading of a run: frames matched by content to the
blocks that carried them, timed from each block's arrival, and the gaps and
the sender's ticks, on made-up runs whose answers are known.

    heard_test.py --scripts DIR

Prints "N passed, M failed" and exits 1 when any failed.
"""

import argparse
import random
import struct
import sys

RATE = 1000  # frames a second: whole milliseconds per frame


def made_stream(frames, seed=7):
    """Frames as heard.py keys them, all different and none silent (a tick's tone)."""
    chooser = random.Random(seed)
    keys = chooser.sample(range(1, 1 << 32), frames)
    return keys


def blocks_of(keys, size, period_s=0.05, start=100.0):
    return [(start + period_s * at, keys[first:first + size]) for at, first in enumerate(range(0, len(keys), size))]


def cases(heard):
    results = []

    def case(name, condition, detail=""):
        results.append((name, bool(condition), detail))

    keys = made_stream(2000)
    blocks = blocks_of(keys, 50)
    # Heard 120 ms after its block's arrival, one frame a millisecond from there.
    heard_at = [100.0 + 0.05 * (k // 50) + 0.120 + 0.001 * (k % 50) for k in range(len(keys))]
    delays, silences, jumps, _, sent = heard.match(blocks, list(keys), heard_at)
    spread = heard.spread([1e3 * d for d in delays])
    case("every frame matched", len(delays) == len(keys) and sent == len(keys), (len(delays), sent))
    case("the delay from the block's arrival", abs(spread["min"] - 120.0) < 1e-6 and abs(spread["max"] - 169.0) < 1e-6,
         spread)
    case("no gap in a whole stream", silences == 0 and jumps == 0, (silences, jumps))

    # Silence before the stream and after it is no gap; inside it is one, and a skipped frame is a jump.
    recorded = [0] * 30 + keys[:500] + [0] * 7 + keys[500:900] + keys[905:] + [0] * 30
    times = [0.001 * j for j in range(len(recorded))]
    _, silences, jumps, silence_at, _ = heard.match(blocks, recorded, times)
    case("a silence inside the stream", silences == 1 and silence_at and silence_at[0][1] == 7, (silences, silence_at))
    case("frames left out are a jump", jumps == 1, jumps)

    # A pause's silence is no gap.
    _, silences, _, _, _ = heard.match(blocks, keys[:500] + [0] * 40 + keys[500:],
                                       [0.001 * j for j in range(len(keys) + 40)], (0.45, 0.6))
    case("the pause's silence is no gap", silences == 0, silences)

    # Frames that are not the stream's (a pad at the close) are passed over.
    delays, silences, jumps, _, _ = heard.match(blocks, keys[:100] + [12345] * 3 + keys[100:200],
                                                [0.001 * j for j in range(203)])
    case("frames not in the stream are no match", len(delays) == 200, len(delays))

    # The sender's ticks: one late by 4 ms, one missing.
    arrivals = [0.05 * t for t in range(10) if t != 6]
    arrivals[3] += 0.004
    ticks = heard.ticks(arrivals)
    case("a tick that sent nothing", ticks["skipped"] == 1, ticks)
    case("a late tick", abs(ticks["late_ms"]["max"] - 4.0) < 1e-6, ticks["late_ms"])

    # A capture's blocks: 16-bit stereo samples as keys, in order.
    message = bytearray(336)
    struct.pack_into("<IIi", message, 0, 0x80008000, 336, 3)
    struct.pack_into("<ii", message, 24, 16, 2)
    message += struct.pack("<4h", 1, -1, 32767, -32768)
    record = struct.pack("<IdQIi", 28 + len(message), 12.5, 0, len(message), 1) + bytes(message)
    path = heard.tempfile.mkstemp(prefix="tolvane-heard-test-")[1]
    try:
        with open(path, "wb") as capture:
            capture.write(b"TVCAP001" + record)
        read = heard.read_capture(path)
    finally:
        heard.os.remove(path)
    case("a capture's block", read == [(12.5, [(1 << 16) | 0xFFFF, (0x7FFF << 16) | 0x8000])], read)

    # The recording: the receiver's s / 32767 comes back as s, each frame heard at its read's time less
    # the frames after it.
    floats = struct.pack("<4f", 1 / 32767, -1 / 32767, 1.0, -1.0)
    keys_read, heard_times = heard.recorded_keys([(5.0, floats)], RATE)
    case("a recording's keys", keys_read == [(1 << 16) | 0xFFFF, (0x7FFF << 16) | 0x8001], [hex(k) for k in keys_read])
    case("a recording's times", heard_times == [5.0 - 1.0 / RATE, 5.0], heard_times)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scripts", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.scripts)
    import heard
    results = cases(heard)
    failed = [r for r in results if not r[1]]
    for name, held, detail in results:
        print("%s: %s%s" % ("ok" if held else "FAILED", name, "" if held else " (%s)" % (detail,)))
    print("%d passed, %d failed" % (len(results) - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
