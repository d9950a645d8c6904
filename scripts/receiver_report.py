"""The reference receiver's report (tolvane-receiver /report=FILE) as
scripts/summary.py and scripts/plot read it: every figure they use is checked
as it is taken, so that a damaged, foreign or hostile file ends in one
ReportError that says what is wrong, never in a traceback.

A figure that is missing or null is None (the caller prints "n/a"); one of the
wrong kind, not finite, negative where it counts something, or beyond what any
run could hold is an error.
"""

import json
import math

RING_FRAMES = 65535           # most frames that can wait in a receiver's ring
MOST_REPORT_BYTES = 64 << 20  # a receiver's report of a day is a few hundred KiB
MOST_COUNT = 2 ** 53          # counts are whole numbers that a double holds exactly
MOST_SECONDS = 1e8            # more than three years: no run of a receiver
MOST_MAGNITUDE = 1e15         # rates, frequencies, frames and times of any real run

# What each kind of figure may be: (test, what the reader is told was expected).
KINDS = {
    "count": (lambda v: v == int(v) and 0 <= v <= MOST_COUNT, "a whole number from 0 to 2^53"),
    "seconds": (lambda v: 0 <= v <= MOST_SECONDS, "seconds from 0 to %g" % MOST_SECONDS),
    "amount": (lambda v: 0 <= v <= MOST_MAGNITUDE, "a number from 0 to %g" % MOST_MAGNITUDE),
    "signed": (lambda v: -MOST_MAGNITUDE <= v <= MOST_MAGNITUDE,
               "a number from %g to %g" % (-MOST_MAGNITUDE, MOST_MAGNITUDE)),
}

TIMELINE_COLUMNS = (("seconds", "seconds"), ("frequency_hz", "signed"), ("fill_level", "count"),
                    ("blocks_taken", "count"), ("blocks_refused", "count"))
OPTIONAL_TIMELINE_COLUMNS = (("frames_consumed", "count"),)  # in reports of newer receivers


class ReportError(Exception):
    pass


def shown(value):
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def checked(where, value, kind):
    """value as a figure of `kind`, or ReportError naming `where`."""
    test, expected = KINDS[kind]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ReportError("holds a figure of the wrong kind in %s: %s (%s expected)" % (where, shown(value), expected))
    # Compared before any conversion: an integer of 400 digits is no float.
    if isinstance(value, int) and abs(value) > 2 ** 64:
        raise ReportError("holds a figure out of range in %s: %s (%s expected)" % (where, shown(value), expected))
    if not math.isfinite(value) or not test(value):
        raise ReportError("holds a figure out of range in %s: %s (%s expected)" % (where, shown(value), expected))
    return value


def load(path):
    """The report at `path` as a JSON object."""
    try:
        with open(path, "rb") as source:
            text = source.read(MOST_REPORT_BYTES + 1)
    except OSError as error:
        raise ReportError("cannot be read: %s" % (error.strerror or error))
    if len(text) > MOST_REPORT_BYTES:
        raise ReportError("is larger than any receiver's report (more than %d MiB)" % (MOST_REPORT_BYTES >> 20))
    if not text.strip():
        raise ReportError("is empty")
    try:
        report = json.loads(text)
    except RecursionError:
        raise ReportError("is not JSON that a receiver writes: nested too deeply")
    except ValueError as error:  # also text that is not UTF-8
        raise ReportError("is not JSON: %s" % error)
    if not isinstance(report, dict):
        raise ReportError("is not a receiver's report (no JSON object)")
    return report


def figure(report, key, kind):
    value = report.get(key)
    return None if value is None else checked(key, value, kind)


def spread(report, key, kind, parts=("min", "median", "max"), where=None):
    """A {min, median, max} figure (or of other `parts`), or None; `where`
    names it in an error (`key` unless given)."""
    where = where or key
    value = report.get(key)
    if value is None:
        return None
    if not isinstance(value, dict):
        raise ReportError("holds a figure of the wrong kind in %s: %s (%s and %s expected)"
                          % (where, shown(value), ", ".join(parts[:-1]), parts[-1]))
    return {part: checked("%s.%s" % (where, part), value.get(part), kind) for part in parts}


def text(report, key):
    value = report.get(key)
    if value is not None and not isinstance(value, str):
        raise ReportError("holds a figure of the wrong kind in %s: %s (a text expected)" % (key, shown(value)))
    return value


def counts(report, key):
    """A list of counts (blocks_per_second_timeline), or None."""
    value = report.get(key)
    if value is None:
        return None
    if not isinstance(value, list):
        raise ReportError("holds a figure of the wrong kind in %s: %s (a list expected)" % (key, shown(value)))
    return [checked("%s[%d]" % (key, i), v, "count") for i, v in enumerate(value)]


def timeline(report):
    """The time series, its columns checked: seconds from 0 and in order,
    counts whole, the frequency a finite number or null (the tone not locked)."""
    series = report.get("timeline")
    if not isinstance(series, dict) or not all(isinstance(series.get(c), list) for c, _ in TIMELINE_COLUMNS):
        raise ReportError("holds no timeline: write it with a tolvane-receiver that records one")
    present = TIMELINE_COLUMNS + tuple(c for c in OPTIONAL_TIMELINE_COLUMNS if isinstance(series.get(c[0]), list))
    if len({len(series[c]) for c, _ in present}) != 1:
        raise ReportError("has timeline columns of different lengths")
    columns = {}
    for column, kind in present:
        where = "timeline." + column
        columns[column] = [None if v is None and column == "frequency_hz" else checked(where, v, kind)
                           for v in series[column]]
    seconds = columns["seconds"]
    for i in range(1, len(seconds)):
        if seconds[i] < seconds[i - 1]:
            raise ReportError("has a timeline that runs backwards: timeline.seconds %s after %s"
                              % (shown(seconds[i]), shown(seconds[i - 1])))
    return columns
