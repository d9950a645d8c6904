"""The reference receiver's report (tolvane-receiver /report=FILE) as
scripts/summary.py and scripts/plot read it: through the package's reader
(tolvane.read_report, python/tolvane/files.py), which checks every figure when
it reads the file, so that a damaged, foreign or hostile file ends in one
ReportError that says what is wrong, never in a traceback.

A figure that is missing or null is None (the caller prints "n/a").
"""

import os
import sys

# The package of this checkout, before any installed one.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import tolvane  # noqa: E402
from tolvane.files import OPTIONAL_TIMELINE_COLUMNS, RING_FRAMES, TIMELINE_COLUMNS, shown  # noqa: E402,F401

__all__ = ["RING_FRAMES", "ReportError", "counts", "figure", "load", "shown", "spread", "text", "timeline"]


class ReportError(Exception):
    pass


def load(path):
    """The report at `path`, its figures checked by the package's reader."""
    try:
        return tolvane.read_report(path)
    except tolvane.FormatError as error:
        raise ReportError(error.reason) from None
    except OSError as error:
        raise ReportError("cannot be read: %s" % (error.strerror or error)) from None


# The figures as the reader checked them; `kind` and `parts` say what the
# caller takes the figure to be, as the reader's tables do.
def figure(report, key, kind=None):
    return report.get(key)


def spread(report, key, kind=None, parts=None, where=None):
    return report.get(key)


def text(report, key):
    return report.get(key)


def counts(report, key):
    """A list of counts (blocks_per_second_timeline), or None."""
    return report.get(key)


def timeline(report):
    """The time series by column: seconds from 0 and in order, counts whole,
    the frequency a finite number or null (the tone not locked)."""
    series = report.get("timeline")
    if series is None:
        raise ReportError("holds no timeline: write it with a tolvane-receiver that records one")
    names = [c for c, _ in TIMELINE_COLUMNS + OPTIONAL_TIMELINE_COLUMNS if c in series]
    return {name: series[name] for name in names}
