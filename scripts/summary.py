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
    if r.get("latency_target_ms") is not None:
        steady, held = r["ring_wait_after_first_second_s"], r["latency_held_ms"]
        target = "target %g ms" % r["latency_target_ms"]
        if held is not None and abs(held - r["latency_target_ms"]) >= 1:
            target += ", raised to the floor of %.1f ms" % held
        if steady is None:
            rows.append(("latency", target + "; no reads after the first second"))
        else:
            kept = held is not None and steady["max"] * 1e3 <= held + 0.05
            rows.append(("latency", "%s: %s, the ring waited at most %.1f ms after the first second (median %.1f ms)"
                         % (target, "held" if kept else "NOT held", steady["max"] * 1e3, steady["median"] * 1e3)))
    play = r.get("play")
    if play is not None:
        if play["problem"] is not None:
            rows.append(("playing", "no sound: %s (%d frames played)" % (play["problem"], play["frames_played"])))
        else:
            delay = play["device_delay_s"]
            rows.append(("playing", "%d frames through the system's audio" % play["frames_played"] +
                         ("" if play["opens"] == 1 else " (opened %d times)" % play["opens"]) +
                         ("" if not play.get("dry_spells") else
                          ", silence in %d spells with nothing to play" % play["dry_spells"])))
            if delay is not None:
                rows.append(("arrival to device", "min %.1f ms, median %.1f ms, 95%% %.1f ms, max %.1f ms" %
                             (delay["min"] * 1e3, delay["median"] * 1e3, delay["p95"] * 1e3, delay["max"] * 1e3)))
    print("Receiver summary (%s):" % path)
    for name, value in rows:
        print("  %-20s %s" % (name, value))


if __name__ == "__main__":
    main()
