#!/usr/bin/env python3
"""Prints the reference receiver's JSON summary for a person to read."""

import json
import sys


def main():
    path = sys.argv[1]
    with open(path) as report_file:
        r = json.load(report_file)
    lat = r.get("latency_s")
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
        ("worst time deviation", "%.3g s" % r["worst_time_deviation_s"]),
        ("latency", "n/a" if lat is None else "min %.1f ms, median %.1f ms, max %.1f ms" %
         (lat["min"] * 1e3, lat["median"] * 1e3, lat["max"] * 1e3)),
    ]
    print("Receiver summary (%s):" % path)
    for name, value in rows:
        print("  %-22s %s" % (name, value))


if __name__ == "__main__":
    main()
