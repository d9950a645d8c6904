"""Readers of what the programs write: the receiver's report (/report=), its
WAV takes (/wav=) and capture files (/capture=, read back by the probe's
/replay=).

Every reader checks what it reads and raises FormatError, naming the file and
what is wrong, for a file that is not of its kind, cut short or hostile; an
OSError for a file that cannot be read. None of them needs the shared library.
"""

import json
import math
import os
import struct

from . import _arrays
from .errors import FormatError
from .ext80 import Extended80

MOST_REPORT_BYTES = 64 << 20  # a receiver's report of a day is a few hundred KiB

# ---- The report -----------------------------------------------------------------
#
# Every figure the receiver writes has a kind; one that is null is None (a
# spread with nothing in it, a tone never locked), one of the wrong kind, not
# finite, negative where it counts something, or beyond what any run could
# hold is refused. Figures of other names are kept as they are.

RING_FRAMES = 65535           # most frames that can wait in a receiver's ring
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
SPREAD = ("min", "median", "max")

_FIGURES = dict(
    [(key, "count") for key in (
        "channels", "bits_per_sample", "blocks", "blocks_refused", "frames_refused", "queries", "other_messages",
        "frames_received", "frames_consumed", "fill_level", "discontinuities", "amplitude_errors",
        "frequency_out_of_range", "sweeps", "reads", "timed_reads", "stamp_blocks_checked", "stamp_models",
        "stamp_blocks_unchecked", "stamp_reads_checked", "stamp_check_failures")] +
    [(key, "seconds") for key in ("seconds", "consume_seconds", "sweep_period_s")] +
    [(key, "amount") for key in ("sample_rate", "blocks_per_second", "stamp_worst_fraction_frames",
                                 "stamp_tolerance_frames", "latency_target_ms", "latency_held_ms")] +
    [(key, "signed") for key in ("frequency_min_hz", "frequency_max_hz")])
_TEXTS = ("stamp_first_failure", "latency_means", "median_means", "next_frame_utc")  # and every *_problem
_COUNT_TABLES = ("blocks_by_type", "stamp_failures")
_SPREADS = {"frames_per_tick": "count", "sender_backlog_frames": "count", "read_time_lead_frames": "signed",
            "latency_s": "signed", "ring_wait_s": "seconds", "ring_wait_after_first_second_s": "seconds"}
_PLAY_FIGURES = {"opens": "count", "frames_played": "count", "starved": "count", "dry_spells": "count"}
_PLAY_SPREAD = ("device_delay_s", "seconds", ("min", "median", "p95", "max"))
_REQUIRED = ("seconds", "sample_rate", "channels", "bits_per_sample", "blocks", "frames_received", "frames_consumed")
TIMELINE_COLUMNS = (("seconds", "seconds"), ("frequency_hz", "signed"), ("fill_level", "count"),
                    ("blocks_taken", "count"), ("blocks_refused", "count"))
OPTIONAL_TIMELINE_COLUMNS = (("frames_consumed", "count"),)  # in reports of newer receivers


class Report(dict):
    """The report's figures by name (as a dict, and as attributes)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


def _is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return (isinstance(value, (int, float)) and not isinstance(value, bool)) and math.isfinite(value)


def shown(value):
    """A figure as the report holds it, cut short for a message."""
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


class _Refused(Exception):
    """Why a report is refused, without the file's name."""


def _checked(where, value, kind):
    test, expected = KINDS[kind]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _Refused("holds a figure of the wrong kind in %s: %s (%s expected)" % (where, shown(value), expected))
    # Compared before any conversion: an integer of 400 digits is no float.
    if (isinstance(value, int) and abs(value) > 2 ** 64) or not math.isfinite(value) or not test(value):
        raise _Refused("holds a figure out of range in %s: %s (%s expected)" % (where, shown(value), expected))
    return value


def _text(where, value):
    if value is not None and not isinstance(value, str):
        raise _Refused("holds a figure of the wrong kind in %s: %s (a text expected)" % (where, shown(value)))


def _spread(where, value, kind, parts=SPREAD):
    if value is None:
        return
    if not isinstance(value, dict):
        raise _Refused("holds a figure of the wrong kind in %s: %s (%s and %s expected)"
                       % (where, shown(value), ", ".join(parts[:-1]), parts[-1]))
    for part in parts:
        _checked("%s.%s" % (where, part), value.get(part), kind)


def _object(where, value, expected):
    if not isinstance(value, dict):
        raise _Refused("holds a figure of the wrong kind in %s: %s (%s expected)" % (where, shown(value), expected))


def _timeline(series):
    if not isinstance(series, dict) or not all(isinstance(series.get(c), list) for c, _ in TIMELINE_COLUMNS):
        raise _Refused("holds a figure of the wrong kind in timeline: %s (lists of %s expected)"
                       % (shown(series), ", ".join(c for c, _ in TIMELINE_COLUMNS)))
    present = TIMELINE_COLUMNS + tuple(c for c in OPTIONAL_TIMELINE_COLUMNS if c[0] in series)
    for column, _ in present:
        if not isinstance(series[column], list):
            raise _Refused("holds a figure of the wrong kind in timeline.%s: %s (a list expected)"
                           % (column, shown(series[column])))
    if len({len(series[c]) for c, _ in present}) != 1:
        raise _Refused("has timeline columns of different lengths")
    for column, kind in present:
        for value in series[column]:
            if not (value is None and column == "frequency_hz"):  # null: the tone not locked
                _checked("timeline." + column, value, kind)
    seconds = series["seconds"]
    for i in range(1, len(seconds)):
        if seconds[i] < seconds[i - 1]:
            raise _Refused("has a timeline that runs backwards: timeline.seconds %s after %s"
                           % (shown(seconds[i]), shown(seconds[i - 1])))
    if series.get("interval_s") is not None:
        _checked("timeline.interval_s", series["interval_s"], "seconds")


def _check_report(figures):
    if not isinstance(figures, dict):
        raise _Refused("is not a receiver's report (no JSON object)")
    if not any(key in figures for key in _REQUIRED):
        raise _Refused("holds none of a receiver's figures")
    for key, kind in _FIGURES.items():
        if figures.get(key) is not None:
            _checked(key, figures[key], kind)
    for key in _REQUIRED:
        if key not in figures:
            raise _Refused("is not a receiver's report: it has no %r" % key)
    for key in figures:
        if key in _TEXTS or key.endswith("_problem"):
            _text(key, figures[key])
    for key in _COUNT_TABLES:
        table = figures.get(key)
        if table is not None:
            _object(key, table, "a table of counts")
            for name, value in table.items():
                _checked("%s.%s" % (key, name), value, "count")
    for key, kind in _SPREADS.items():
        _spread(key, figures.get(key), kind)
    per_second = figures.get("blocks_per_second_timeline")
    if per_second is not None:
        if not isinstance(per_second, list):
            raise _Refused("holds a figure of the wrong kind in blocks_per_second_timeline: %s (a list expected)"
                           % shown(per_second))
        for i, value in enumerate(per_second):
            _checked("blocks_per_second_timeline[%d]" % i, value, "count")
    play = figures.get("play")
    if play is not None:
        _object("play", play, "an object")
        for key, kind in _PLAY_FIGURES.items():
            if play.get(key) is not None:
                _checked("play." + key, play[key], kind)
        _text("play.problem", play.get("problem"))
        key, kind, parts = _PLAY_SPREAD
        _spread("play." + key, play.get(key), kind, parts)
    incomplete = figures.get("outputs_incomplete")
    if incomplete is not None:
        if not isinstance(incomplete, list):
            raise _Refused("holds a figure of the wrong kind in outputs_incomplete: %s (a list expected)"
                           % shown(incomplete))
        for i, output in enumerate(incomplete):
            where = "outputs_incomplete[%d]" % i
            _object(where, output, "an object of file and problem")
            for part in ("file", "problem"):
                if not isinstance(output.get(part), str):
                    raise _Refused("holds a figure of the wrong kind in %s.%s: %s (a text expected)"
                                   % (where, part, shown(output.get(part))))
    if figures.get("timeline") is not None:
        _timeline(figures["timeline"])


def read_report(path):
    """The receiver's report (tolvane-receiver /report=FILE) as a Report, every figure checked;
    FormatError (its `reason` without the file's name) for one that is not a report, damaged or
    hostile, OSError for a file that cannot be read."""
    name = os.fspath(path)
    with open(name, "rb") as file:
        data = file.read(MOST_REPORT_BYTES + 1)
    try:
        if len(data) > MOST_REPORT_BYTES:
            raise _Refused("is larger than any receiver's report (more than %d MiB)" % (MOST_REPORT_BYTES >> 20))
        if not data.strip():
            raise _Refused("is empty")
        try:
            # NaN and Infinity are read, to be refused by the figure that holds them.
            figures = json.loads(data.decode("utf-8"))
        except RecursionError:
            raise _Refused("is not JSON that a receiver writes: nested too deeply") from None
        except (UnicodeDecodeError, ValueError) as reason:
            raise _Refused("is not JSON: %s" % reason) from None
        _check_report(figures)
    except _Refused as refused:
        raise FormatError("%s %s" % (name, refused), reason=str(refused)) from None
    return Report(figures)


# ---- WAV takes ------------------------------------------------------------------

class Take:
    """A WAV take of 32-bit float frames."""

    __slots__ = ("sample_rate", "channels", "frame_count", "frames")

    def rms(self):
        return _arrays.rms(self.frames, self.channels)

    def channel(self, index):
        if not 0 <= index < self.channels:
            raise IndexError("channel %r of a take of %d channels" % (index, self.channels))
        return _arrays.channel(self.frames, self.channels, index)

    def __repr__(self):
        return "Take(%d frames, %d channels at %d/s)" % (self.frame_count, self.channels, self.sample_rate)


def read_wav(path):
    """A WAV file of 32-bit float samples (tolvane-receiver /wav=FILE) as a Take."""
    name = os.fspath(path)
    with open(name, "rb") as file:
        head = file.read(12)
        if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            raise FormatError("%s is not a WAV file" % name)
        size = os.fstat(file.fileno()).st_size
        fmt = None
        at = 12
        while at + 8 <= size:
            file.seek(at)
            tag, length = struct.unpack("<4sI", file.read(8))
            body = at + 8
            if tag == b"fmt ":
                if length < 16 or body + length > size:
                    raise FormatError("%s: its fmt chunk is cut short" % name)
                fmt = struct.unpack("<HHIIHH", file.read(16))
            elif tag == b"data":
                if fmt is None:
                    raise FormatError("%s: data come before the format (no fmt chunk)" % name)
                return _take(name, file, fmt, length, size - body)
            at = body + length + (length & 1)
    raise FormatError("%s: no data chunk" % name)


def _take(name, file, fmt, length, available):
    tag, channels, rate, byte_rate, block_align, bits = fmt
    if tag != 3 or bits != 32:
        raise FormatError("%s: samples of format %d with %d bits, where a take has 32-bit floats (format 3)"
                          % (name, tag, bits))
    if channels < 1 or block_align != channels * 4 or rate < 1 or byte_rate != rate * block_align:
        raise FormatError("%s: a format that does not add up (%d channels, %d/s, %d bytes a frame, %d a second)"
                          % (name, channels, rate, block_align, byte_rate))
    if length % block_align != 0:
        raise FormatError("%s: the data hold %d bytes, no whole number of %d-byte frames" % (name, length, block_align))
    if length > available:
        raise FormatError("%s: cut short, the data chunk says %d bytes where the file holds %d"
                          % (name, length, available))
    data = file.read(length)
    if len(data) != length:
        raise FormatError("%s: cut short while reading" % name)
    take = Take()
    take.sample_rate = rate
    take.channels = channels
    take.frame_count = length // block_align
    take.frames = _arrays.frames_from_bytes(data, channels)
    return take


# ---- Capture files ----------------------------------------------------------------

CAPTURE_TAG = b"TVCAP001"
CAPTURE_RECORD_HEADER_BYTES = 28
CAPTURE_MOST_MESSAGE_BYTES = 1 << 20

# The wire's constants, by the names messaging/sb_formats.h and sb_wire.h give
# them (a test compiles those headers and compares).
WIRE = {
    "SAMPLE_MSG_MAGIC": 0x80008000,
    "MSG_LONG_BLOCK": 1, "MSG_SHORT_BLOCK": 2, "MSG_TIMED_BLOCK": 3, "MSG_QUERY": 4,
    "SB_SAMPLE_HEADER_BYTES": 336, "SB_LONG_HEADER_BYTES": 144, "SB_SHORT_HEADER_BYTES": 40, "SB_QUERY_BYTES": 120,
    "SB_TYPE_BYTES": 12,
    "SB_AT_MAGIC": 0, "SB_AT_MSG_TYPE": 8, "SB_AT_SAMPLE_RATE": 16, "SB_AT_QUERY_CODE": 16, "SB_AT_BITS": 24,
    "SB_AT_CHANNELS": 28, "SB_AT_NUM_FRAMES": 40, "SB_AT_TIME_STAMP": 144,
    "SB_AT_SHORT_CHANNELS": 26, "SB_AT_SHORT_NUM_FRAMES": 28,
}
_W = WIRE
_HEADER_BYTES = {_W["MSG_LONG_BLOCK"]: _W["SB_LONG_HEADER_BYTES"], _W["MSG_SHORT_BLOCK"]: _W["SB_SHORT_HEADER_BYTES"],
                 _W["MSG_TIMED_BLOCK"]: _W["SB_SAMPLE_HEADER_BYTES"], _W["MSG_QUERY"]: _W["SB_QUERY_BYTES"]}

# Arrival times as tolvane-probe /replay= takes them: seconds since 1970 before
# the year 10000, and no record 60 s or more before the one it follows.
CAPTURE_END_UTC_SECOND = 253402300800.0
CAPTURE_MOST_STEP_BACK_S = 60.0


def _c_quotient(a, b):
    """a / b truncated toward zero, as C divides."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


class Message:
    """An audio message as its bytes say it; fields a message of its type does not carry are None."""

    __slots__ = ("msg_type", "sample_rate", "bits_per_sample", "channels", "num_frames", "frames", "stamp",
                 "query_code", "_data")

    def samples(self):
        """The block's whole frames as floats, converted as the receiving half stores them; None
        for a message that carries none the intake would store (a query, another width, more than
        four channels)."""
        if self.frames is None or self.frames <= 0 or self.bits_per_sample not in (8, 16, 32) or \
                not 1 <= self.channels <= 4:
            return None
        count = self.frames * self.channels
        data = self._data
        if self.bits_per_sample == 8:
            values = [(b - 128) * 0.0078125 for b in data[:count]]
        elif self.bits_per_sample == 16:
            values = [s * (1.0 / 32767) for s in struct.unpack("<%dh" % count, data[:count * 2])]
        else:
            return _arrays.frames_from_bytes(data[:count * 4], self.channels)
        floats = struct.unpack("<%df" % count, struct.pack("<%df" % count, *values))  # rounded to float32
        return _arrays.frames_from_floats(floats, self.channels)

    def __repr__(self):
        return "Message(type %s, %s frames)" % (self.msg_type, self.frames)


def decode_message(data):
    """The Message in the bytes of one WM_COPYDATA, or None when they are no audio message (too
    short, a wrong magic, an unknown type, shorter than their type's header)."""
    data = bytes(data)
    if len(data) < _W["SB_TYPE_BYTES"]:
        return None
    magic = struct.unpack_from("<I", data, _W["SB_AT_MAGIC"])[0]
    msg_type = struct.unpack_from("<i", data, _W["SB_AT_MSG_TYPE"])[0]
    header = _HEADER_BYTES.get(msg_type)
    if magic != _W["SAMPLE_MSG_MAGIC"] or header is None or len(data) < header:
        return None
    message = Message()
    message.msg_type = msg_type
    message.sample_rate = message.bits_per_sample = message.channels = message.num_frames = None
    message.frames = message.stamp = message.query_code = None
    message._data = b""
    if msg_type == _W["MSG_QUERY"]:
        message.query_code = struct.unpack_from("<i", data, _W["SB_AT_QUERY_CODE"])[0]
        return message
    message.sample_rate = struct.unpack_from("<d", data, _W["SB_AT_SAMPLE_RATE"])[0]
    if msg_type == _W["MSG_SHORT_BLOCK"]:
        message.bits_per_sample = struct.unpack_from("<H", data, _W["SB_AT_BITS"])[0]
        message.channels = struct.unpack_from("<H", data, _W["SB_AT_SHORT_CHANNELS"])[0]
        message.num_frames = struct.unpack_from("<i", data, _W["SB_AT_SHORT_NUM_FRAMES"])[0]
    else:
        message.bits_per_sample = struct.unpack_from("<i", data, _W["SB_AT_BITS"])[0]
        message.channels = struct.unpack_from("<i", data, _W["SB_AT_CHANNELS"])[0]
        message.num_frames = struct.unpack_from("<i", data, _W["SB_AT_NUM_FRAMES"])[0]
    if msg_type == _W["MSG_TIMED_BLOCK"]:
        at = _W["SB_AT_TIME_STAMP"]
        message.stamp = Extended80(data[at:at + 10])
    frame_bytes = _c_quotient(message.bits_per_sample, 8) * message.channels
    data_bytes = len(data) - header
    message.frames = data_bytes // frame_bytes if frame_bytes > 0 and data_bytes > 0 else 0
    message._data = data[header:]
    return message


class CaptureRecord:
    """One message as the receiver took it, with its arrival and its answer."""

    __slots__ = ("number", "arrival_s", "dw_data", "answer", "data")

    def message(self):
        return decode_message(self.data)

    def __repr__(self):
        return "CaptureRecord(%d, %d bytes at %r, answer %d)" % (self.number, len(self.data), self.arrival_s,
                                                                self.answer)


def iter_capture(path):
    """The records of a capture (tolvane-receiver /capture=FILE), one by one: memory stays
    bounded whatever the file's length. Each record's arrival time is checked as tolvane-probe
    /replay= checks it (CAPTURE_END_UTC_SECOND, CAPTURE_MOST_STEP_BACK_S)."""
    name = os.fspath(path)
    with open(name, "rb") as file:
        if file.read(len(CAPTURE_TAG)) != CAPTURE_TAG:
            raise FormatError("%s is not a capture file" % name)
        number = 0
        previous_arrival = 0.0
        while True:
            header = file.read(CAPTURE_RECORD_HEADER_BYTES)
            if not header:
                return
            number += 1
            if len(header) != CAPTURE_RECORD_HEADER_BYTES:
                raise FormatError("%s: record %d is cut short" % (name, number))
            record_bytes, arrival, dw_data, cb_data, answer = struct.unpack("<IdQIi", header)
            if cb_data > CAPTURE_MOST_MESSAGE_BYTES or record_bytes != CAPTURE_RECORD_HEADER_BYTES + cb_data:
                raise FormatError("%s: record %d is damaged (%d bytes of message, %d in the record)"
                                  % (name, number, cb_data, record_bytes))
            data = file.read(cb_data)
            if len(data) != cb_data:
                raise FormatError("%s: record %d is cut short" % (name, number))
            if not 0.0 <= arrival < CAPTURE_END_UTC_SECOND:  # NaN too
                raise FormatError("%s: record %d has an arrival time that is no time (%g s since 1970)"
                                  % (name, number, arrival))
            if number > 1 and arrival - previous_arrival <= -CAPTURE_MOST_STEP_BACK_S:
                raise FormatError("%s: record %d arrived %.3f s before record %d"
                                  % (name, number, previous_arrival - arrival, number - 1))
            previous_arrival = arrival
            record = CaptureRecord()
            record.number = number
            record.arrival_s = arrival
            record.dw_data = dw_data
            record.answer = answer
            record.data = data
            yield record


def read_capture(path):
    """All records of a capture, as a list."""
    return list(iter_capture(path))
