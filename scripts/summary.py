#!/usr/bin/env python3
"""Prints the reference receiver's JSON summary for a person to read."""

import json
import sys


def main():
    path = sys.argv[1]
    with open(path) as report_file:
        r = json.load(report_file)
    def spread(value, unit, scale=1.0, digits=1):
        if value is None:
            return "n/a"
        return "min %.*f%s, median %.*f%s, max %.*f%s" % (digits, value["min"] * scale, unit, digits,
                                                          value["median"] * scale, unit, digits,
                                                          value["max"] * scale, unit)

    rows = [
        ("stream", "%g samples/s, %d channels, %d bits" % (r["sample_rate"], r["channels"], r["bits_per_sample"])),
        ("blocks taken in", "%d (refused %d), %.1f a second" % (r["blocks"] - r["blocks_refused"],
                                                                 r["blocks_refused"], r["blocks_per_second"])),
        ("queries answered", str(r["queries"])),
        ("frames", "%d received, %d consumed, %d waiting" % (r["frames_received"], r["frames_consumed"],
                                                             r["fill_level"])),
        ("discontinuities", str(r["discontinuities"])),
        ("tone frequency", "n/a" if r["frequency_min_hz"] is None else
         "%.1f to %.1f Hz" % (r["frequency_min_hz"], r["frequency_max_hz"])),
        ("sweep period", "n/a (needs 10 s)" if r["sweep_period_s"] is None else "%.3f s" % r["sweep_period_s"]),
        ("stamp checks", "%d failures (tick %d, backlog %d, read %d) in %d blocks and %d reads, %d models" %
         (r["stamp_check_failures"], r["stamp_failures"]["tick"], r["stamp_failures"]["backlog"],
          r["stamp_failures"]["read"], r["stamp_blocks_checked"], r["stamp_reads_checked"], r["stamp_models"])),
        ("frames per tick", spread(r["frames_per_tick"], "", digits=0)),
        ("sender's backlog", spread(r["sender_backlog_frames"], " frames", digits=0)),
        ("read time ahead", spread(r["read_time_lead_frames"], " frames", digits=0) +
         " (SB_GetReadTime against the frame's own time)"),
        ("read - stamp time", spread(r["latency_s"], " ms", 1e3) + " (wall clock at a read less its read time)"),
        ("ring wait", spread(r["ring_wait_s"], " ms", 1e3) + " (the ring's fill level at a read)"),
    ]
    print("Receiver summary (%s):" % path)
    for name, value in rows:
        print("  %-20s %s" % (name, value))


if __name__ == "__main__":
    main()
