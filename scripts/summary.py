#!/usr/bin/env python3
"""Prints the reference receiver's report (tolvane-receiver /report=FILE) for a
person to read: a verdict on the run first, then its figures in words.

    scripts/summary.py REPORT.json

Exits 1 with one line saying why when the report cannot be read or holds a
figure no receiver writes; a figure the report leaves out or null is "n/a".
"""

import os
import statistics
import sys
import textwrap

from receiver_report import RING_FRAMES, ReportError, counts, figure, load, spread, text, timeline

WIDTH = 100  # the summary's lines, wrapped
LABEL = 18   # the width of the figures' names
KNOWN = ("seconds", "sample_rate", "channels", "blocks", "frames_received", "queries", "timeline")
INTAKE_WAIT_S = 0.5      # the longest a block waits for room in the ring before it is refused
FULL_BLOCK_FRAMES = 8192  # a 16-bit stereo block of 32768 bytes
# Streams shorter than this have no steady rates: at the start the ring fills
# and the sender's first backlog drains, for a few seconds at the default
# settings. A stream of 10 s has 8 whole seconds between its first and last.
STEADY_STREAM_S = 10
STEADY_WHOLE_SECONDS = 8


def plural(count, one, many=None):
    if count is None:
        return "n/a " + (many or one + "s")
    return "%d %s" % (count, one if count == 1 else many or one + "s")


def ms(seconds):
    return "%.1f ms" % (seconds * 1e3)


def quiet_stretches(per_second):
    """The runs of whole seconds in which no block arrived: (first second,
    seconds, where) with where "start" (before the first block), "end"
    (after the last) or "inside" (a pause of the sender, or a sender that
    was not running)."""
    stretches, start = [], None
    for i, count in enumerate(list(per_second) + [1]):
        if count == 0 and start is None:
            start = i
        elif count != 0 and start is not None:
            if i < len(per_second):
                stretches.append((start, i - start, "start" if start == 0 else "inside"))
            elif start > 0:
                stretches.append((start, i - start, "end"))
            start = None
    return stretches


def steady_seconds(per_second):
    """The whole seconds of the stream that count for a steady rate: between
    its first and last second (which may be cut short), without the pauses
    and the seconds on either side of one (cut short by it)."""
    streaming = [i for i, count in enumerate(per_second) if count > 0]
    if len(streaming) < 2:
        return []
    left_out = set()
    for start, length, where in quiet_stretches(per_second):
        if where == "inside":
            left_out.update(range(start - 1, start + length + 1))
    return [i for i in range(streaming[0] + 1, streaming[-1]) if i not in left_out]


def steady_blocks(report):
    """Blocks taken in a second once the stream settled: the median of the
    second half of its steady seconds, when there are enough of them; else
    None."""
    per_second = counts(report, "blocks_per_second_timeline") or []
    whole = steady_seconds(per_second)
    if len(whole) < STEADY_WHOLE_SECONDS:
        return None
    return statistics.median(per_second[i] for i in whole[len(whole) // 2:])


def steady_reads(series, per_second):
    """Frames read a second over the second half of a run long enough to
    settle (the time series' points thin out as a run goes on), or None.
    Stretches between points that a stretch without blocks touches are
    left out: the consumer may have run dry in them."""
    if series is None or "frames_consumed" not in series or series["seconds"][-1:] < [STEADY_STREAM_S]:
        return None
    seconds, consumed = series["seconds"], series["frames_consumed"]
    paused = [(start - 1, start + length + 1) for start, length, _ in quiet_stretches(per_second or [])]
    half = next(i for i, at in enumerate(seconds) if at >= seconds[-1] / 2)
    frames = span = 0
    for i in range(half + 1, len(seconds)):
        if not any(seconds[i - 1] < end and seconds[i] > start for start, end in paused):
            frames += consumed[i] - consumed[i - 1]
            span += seconds[i] - seconds[i - 1]
    return frames / span if span > 0 else None


def quiet_rows(per_second):
    """A row that marks the stretches without blocks, if the run had any."""
    said = []
    for start, length, where in quiet_stretches(per_second or []):
        if where == "start":
            said.append("none in the first %s (no sender yet)" % plural(length, "second"))
        elif where == "end":
            said.append("none in the last %s (the sender had ended)" % plural(length, "second"))
        else:
            said.append("none for %s from %d s to %d s (the sender paused or was not running)"
                        % (plural(length, "second"), start, start + length))
    if not said:
        return []
    return [("without blocks", "; ".join(said) + "; the steady rates leave these seconds out")]


def verdict(r):
    """One line: good, or what went wrong."""
    refused, frames_lost = figure(r, "blocks_refused", "count"), figure(r, "frames_refused", "count")
    breaks, failures = figure(r, "discontinuities", "count"), figure(r, "stamp_check_failures", "count")
    blocks = figure(r, "blocks", "count")
    wrong = []
    if blocks == 0:
        wrong.append("no block arrived (was the sender running?)")
    for key, words in (("amplitude_errors", "reads with the tone's amplitude off"),
                       ("frequency_out_of_range", "reads with the tone outside 100 to 1900 Hz")):
        value = figure(r, key, "count")
        if value:
            wrong.append("%d %s" % (value, words))
    for key in sorted(r):
        if key.endswith("_problem") and text(r, key):
            wrong.append("%s: %s" % (key[:-len("_problem")].replace("_", " "), text(r, key)))
    said = "%s refused" % ("n/a" if refused is None else refused)
    if refused and frames_lost is not None:
        said += " (%s lost)" % plural(frames_lost, "frame")
    said += ", %s in the tone, %s" % (plural(breaks, "break"), plural(failures, "stamp failure"))
    if refused or breaks or failures or wrong:
        return "problems in this run: " + "; ".join([said] + wrong)
    if None in (refused, breaks, failures):
        return "cannot tell whether the run was good: " + said
    return "good run: " + said


def means(words):
    """A row that says what the figure above means, where it looks alarming."""
    return ("", "what this means: " + words)


def rows(r):
    """(label, text) pairs; a label of "" continues the row above."""
    seconds = figure(r, "seconds", "seconds")
    rate = figure(r, "sample_rate", "amount")
    channels, bits = figure(r, "channels", "count"), figure(r, "bits_per_sample", "count")
    blocks, refused = figure(r, "blocks", "count"), figure(r, "blocks_refused", "count")
    frames_lost = figure(r, "frames_refused", "count")
    series = timeline(r) if isinstance(r.get("timeline"), dict) else None
    out = []

    out.append(("stream", "%s samples a second, %s, %s a sample, for %s"
                % ("n/a" if rate is None else "%g" % rate, plural(channels, "channel"),
                   plural(bits, "bit"), "n/a" if seconds is None else "%.1f s" % seconds)))

    taken = None if blocks is None or refused is None else max(blocks - refused, 0)
    average = None if taken is None or not seconds else taken / seconds
    steady = steady_blocks(r)
    out.append(("blocks taken in", "%s: %s, %s; %s refused%s"
                % ("n/a" if taken is None else taken,
                   "steady rate n/a (a stream of %d s or more has one)" % STEADY_STREAM_S if steady is None else
                   "%.1f a second steady" % steady,
                   "n/a over the whole run" if average is None else "%.1f over the whole run" % average,
                   "n/a" if refused is None else refused,
                   "" if not refused or frames_lost is None else " (%s lost)" % plural(frames_lost, "frame"))))
    if average is not None and (steady is None or average < 0.9 * steady):
        out.append(means("the whole run counts its start, where the sender's first blocks are full and wait "
                         "for room in the ring, and any time the sender was not running" +
                         ("" if steady else "; a stream of %d s or more shows the steady rate" % STEADY_STREAM_S)))
    if refused and rate is not None:
        if rate < FULL_BLOCK_FRAMES / INTAKE_WAIT_S:
            out.append(means("at %g samples a second a full block (%d frames) outgrows what the consumer frees "
                             "in the %g s a block may wait: it is refused, its frames lost"
                             % (rate, FULL_BLOCK_FRAMES, INTAKE_WAIT_S)))
        else:
            out.append(means("a block is refused when the ring has no room for it within %g s: the consumer "
                             "read more slowly than the sender sent" % INTAKE_WAIT_S))
    out += quiet_rows(counts(r, "blocks_per_second_timeline"))
    queries = figure(r, "queries", "count")
    out.append(("queries answered", "n/a" if queries is None else str(queries)))

    consumed = figure(r, "frames_consumed", "count")
    consume_seconds = figure(r, "consume_seconds", "seconds")
    reads_steady = steady_reads(series, counts(r, "blocks_per_second_timeline"))
    received, left = figure(r, "frames_received", "count"), figure(r, "fill_level", "count")
    out.append(("frames", "%s received, %s read by the consumer, %s still in the ring at the end"
                % tuple("n/a" if v is None else v for v in (received, consumed, left))))
    out.append(("consumer's pace", "%s frames a second steady, %s over the whole run"
                % ("n/a" if reads_steady is None else "%.0f" % reads_steady,
                   "n/a" if consumed is None or not consume_seconds else "%.0f" % (consumed / consume_seconds))))

    low, high = figure(r, "frequency_min_hz", "signed"), figure(r, "frequency_max_hz", "signed")
    out.append(("tone", "%s, %s; its frequency %s (the sender sweeps 100 to 1900 Hz)"
                % (plural(figure(r, "discontinuities", "count"), "break"),
                   plural(figure(r, "amplitude_errors", "count"), "amplitude error"),
                   "n/a" if low is None or high is None else "%.1f to %.1f Hz" % (low, high))))
    period = figure(r, "sweep_period_s", "seconds")
    out.append(("sweep period", "n/a (a run of 10 s or more has one)" if period is None else "%.3f s" % period))

    failures = figure(r, "stamp_check_failures", "count")
    kinds = r.get("stamp_failures") or {}
    by_kind = [kinds.get(key) for key in ("tick", "backlog", "read")]
    checked_blocks, checked_reads = figure(r, "stamp_blocks_checked", "count"), figure(r, "stamp_reads_checked",
                                                                                        "count")
    out.append(("time stamps", "%s in %s and %s%s"
                % (plural(failures, "failure"), plural(checked_blocks, "block"), plural(checked_reads, "read"),
                   ": every block's stamp agreed with the frames it carried" if failures == 0 else "")))
    out.append(("", "(by kind: stamps a wrong number of frames apart %s, sender's backlog not in whole frames %s, "
                    "read times off their frame %s; the check started afresh %s)"
                % tuple(["n/a" if v is None else v for v in by_kind] +
                        [plural(None if figure(r, "stamp_models", "count") is None else
                                max(figure(r, "stamp_models", "count") - 1, 0), "time")])))
    first = text(r, "stamp_first_failure")
    if failures and first:
        out.append(("", "the first: " + first))

    ticks = spread(r, "frames_per_tick", "count")
    out.append(("frames per tick", "n/a" if ticks is None else
                "median %d (least %d, most %d): the frames the sender made in each 50 ms tick"
                % (ticks["median"], ticks["min"], ticks["max"])))
    backlog = spread(r, "sender_backlog_frames", "count")
    out.append(("sender's backlog", "n/a" if backlog is None else
                "median %d frames (least %d, most %d): frames made but not yet sent"
                % (backlog["median"], backlog["min"], backlog["max"])))
    if backlog is not None and backlog["median"] == 0 and backlog["max"] > 0:
        out.append(means("at the start the sender makes up to 16384 frames a tick while the receiver has room, "
                         "and sends them off in full blocks"))

    lead = spread(r, "read_time_lead_frames", "signed")
    if lead is None:
        out.append(("read time", "n/a"))
    else:
        ahead = "%d frames" % lead["median"]
        if rate:
            ahead = "%s (%s)" % (ms(lead["median"] / rate), ahead)
        out.append(("read time", "the time the receiver gave the frame being read was %s ahead of its own time "
                                 "(median; %d to %d frames): the frames of its block and those still waiting at the "
                                 "sender"
                    % (ahead, lead["min"], lead["max"])))
    latency = spread(r, "latency_s", "signed")
    if latency is None:
        out.append(("reads", "n/a"))
    else:
        def when(value):
            return "%s %s" % (ms(abs(value)), "before" if value < 0 else "after")
        out.append(("reads", "by the clock, frames were read %s the time the receiver gave them (median; "
                             "from %s to %s)" % (when(latency["median"]), when(latency["min"]), when(latency["max"]))))
        if latency["min"] < -0.1:
            out.append(means("that time runs ahead of the frame by the frames above, so a read can come long "
                             "before it"))

    wait = spread(r, "ring_wait_s", "seconds")
    out.append(("ring wait", "n/a" if wait is None else
                "frames waited %s in the ring before the consumer read them (median; %.1f to %s)"
                % (ms(wait["median"]), wait["min"] * 1e3, ms(wait["max"]))))
    if wait is not None and rate and wait["median"] > 0.5 * RING_FRAMES / rate:
        out.append(means("the sender keeps the ring (%d frames) nearly full, so at %g samples a second a frame "
                         "waits about %.1f s in it. That is no fault: the sender sends as much as the receiver "
                         "says it has room for, so a receiver that answers less free space keeps fewer frames "
                         "waiting (tolvane-receiver /latency=MS keeps about MS milliseconds waiting)"
                         % (RING_FRAMES, rate, RING_FRAMES / rate)))
    out += delay_rows(r)
    return out


def delay_rows(r):
    """The bounded delay (/latency=) and the playing (/play), where the run had them."""
    out = []
    target, held = figure(r, "latency_target_ms", "amount"), figure(r, "latency_held_ms", "amount")
    if target is not None:
        words = "a target of %g ms" % target
        if held is not None and abs(held - target) >= 1:
            words += ", raised to the floor of %.1f ms (below it the sender stalls)" % held
        steady = spread(r, "ring_wait_after_first_second_s", "seconds")
        if steady is None:
            out.append(("bounded delay", words + "; no reads after the first second"))
        else:
            kept = held is not None and steady["max"] * 1e3 <= held + 0.05
            out.append(("bounded delay", "%s: %s; after the first second frames waited at most %s in the ring "
                                         "(median %s)" % (words, "held" if kept else "NOT held", ms(steady["max"]),
                                                          ms(steady["median"]))))
    play = r.get("play")
    if play is None:
        return out
    played, problem = figure(play, "frames_played", "count"), text(play, "problem")
    if problem is not None:
        out.append(("playing", "no sound: %s (%s played)" % (problem, plural(played, "frame"))))
        return out
    opens, dry = figure(play, "opens", "count"), figure(play, "dry_spells", "count")
    out.append(("playing", "%s through the system's audio%s%s"
                % (plural(played, "frame"), "" if opens in (None, 1) else " (opened %d times)" % opens,
                   "" if not dry else ", silent in %s with nothing to play" % plural(dry, "spell"))))
    parts = spread(play, "device_delay_s", "seconds", ("min", "median", "p95", "max"), "play.device_delay_s")
    if parts is not None:
        out.append(("arrival to device", "frames reached the audio device %s after their block arrived (median; "
                                         "95 %% within %s, %s to %s)"
                    % (ms(parts["median"]), ms(parts["p95"]), ms(parts["min"]), ms(parts["max"]))))
    return out


def wrapped(label, words):
    return textwrap.wrap(words, WIDTH, initial_indent="  %-*s " % (LABEL, label),
                         subsequent_indent=" " * (LABEL + 3), break_on_hyphens=False)


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        sys.stderr.write("summary: name one report: scripts/summary.py REPORT.json (tolvane-receiver /report=)\n")
        return 1
    path = argv[1]
    try:
        report = load(path)
        if not any(key in report for key in KNOWN):
            raise ReportError("holds none of a receiver's figures")
        header = "The receiver's figures (%s):" % path
        # A path is never wrapped: a long one goes on a line of its own.
        lines = [verdict(report)] + ([header] if len(header) <= WIDTH else
                                     ["The receiver's figures, from", "  %s:" % path])
        lines += [line for row in rows(report) for line in wrapped(*row)]
    except ReportError as error:
        sys.stderr.write("summary: %s %s\n" % (path, error))
        return 1
    try:
        print("\n".join(lines))
        sys.stdout.flush()
    except BrokenPipeError:  # the reader went away (| head): the rest is not wanted
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
