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

MOST_REPORT_BYTES = 64 << 20

# ---- The report -----------------------------------------------------------------

_COUNTS = ("blocks", "blocks_refused", "frames_refused", "queries", "other_messages", "frames_received",
           "frames_consumed", "fill_level", "discontinuities", "amplitude_errors", "frequency_out_of_range", "sweeps",
           "reads", "timed_reads", "stamp_blocks_checked", "stamp_models", "stamp_blocks_unchecked",
           "stamp_reads_checked", "stamp_check_failures")
_INTEGERS = ("channels", "bits_per_sample")
_NUMBERS = ("seconds", "sample_rate", "blocks_per_second", "consume_seconds", "frequency_min_hz", "frequency_max_hz",
            "sweep_period_s", "stamp_worst_fraction_frames")
_SPREADS = ("frames_per_tick", "sender_backlog_frames", "read_time_lead_frames", "latency_s", "ring_wait_s")
_TEXTS = ("stamp_first_failure", "latency_means", "next_frame_utc", "wav_problem")
_COUNT_TABLES = ("blocks_by_type", "stamp_failures")
_REQUIRED = ("seconds", "sample_rate", "channels", "bits_per_sample", "blocks", "frames_received", "frames_consumed")
_TIMELINE_COLUMNS = ("seconds", "frequency_hz", "fill_level", "blocks_taken", "blocks_refused", "frames_consumed")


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


def _refuse_constant(name):
    raise ValueError("%s is not a JSON number" % name)


def read_report(path):
    """The receiver's report (tolvane-receiver /report=FILE) as a Report."""
    name = os.fspath(path)
    with open(name, "rb") as file:
        data = file.read(MOST_REPORT_BYTES + 1)
    if len(data) > MOST_REPORT_BYTES:
        raise FormatError("%s: larger than a report (%d bytes at most)" % (name, MOST_REPORT_BYTES))
    try:
        figures = json.loads(data.decode("utf-8"), parse_constant=_refuse_constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as reason:
        raise FormatError("%s is not a report: %s" % (name, reason)) from None
    if not isinstance(figures, dict):
        raise FormatError("%s is not a report: its JSON is not an object" % name)

    def wrong(key, what):
        raise FormatError("%s: %r is %s, not %s" % (name, key, type(figures[key]).__name__
                                                    if figures[key] is not None else "null", what))

    for key in _REQUIRED:
        if key not in figures:
            raise FormatError("%s is not a report: it has no %r" % (name, key))
    for key in _COUNTS:
        if key in figures and not (_is_integer(figures[key]) and figures[key] >= 0):
            wrong(key, "a count")
    for key in _INTEGERS:
        if key in figures and not _is_integer(figures[key]):
            wrong(key, "a whole number")
    for key in _NUMBERS:
        if key in figures and figures[key] is not None and not _is_number(figures[key]):
            wrong(key, "a number or null")
    for key in _TEXTS:
        if key in figures and figures[key] is not None and not isinstance(figures[key], str):
            wrong(key, "a text or null")
    for key in _SPREADS:
        spread = figures.get(key)
        if spread is not None and not (isinstance(spread, dict) and all(
                isinstance(spread.get(part), (int, float)) or spread.get(part) is None
                for part in ("min", "median", "max")) and set(spread) >= {"min", "median", "max"}):
            wrong(key, "a spread {min, median, max} or null")
    for key in _COUNT_TABLES:
        table = figures.get(key)
        if table is not None and not (isinstance(table, dict) and all(
                _is_integer(v) and v >= 0 for v in table.values())):
            wrong(key, "a table of counts")
    series = figures.get("blocks_per_second_timeline")
    if series is not None and not (isinstance(series, list) and all(_is_integer(v) and v >= 0 for v in series)):
        wrong("blocks_per_second_timeline", "a list of counts")
    timeline = figures.get("timeline")
    if timeline is not None:
        if not isinstance(timeline, dict) or not all(isinstance(timeline.get(c), list) for c in _TIMELINE_COLUMNS):
            wrong("timeline", "an object of %s lists" % ", ".join(_TIMELINE_COLUMNS))
        if len({len(timeline[c]) for c in _TIMELINE_COLUMNS}) != 1:
            raise FormatError("%s: the timeline's columns differ in length" % name)
        for column in _TIMELINE_COLUMNS:
            if not all(value is None or _is_number(value) for value in timeline[column]):
                raise FormatError("%s: timeline %r holds something that is not a number" % (name, column))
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

_MAGIC = 0x80008000
_HEADER_BYTES = {1: 144, 2: 40, 3: 336, 4: 120}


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
    if len(data) < 12:
        return None
    magic, _, msg_type = struct.unpack_from("<Iii", data)
    header = _HEADER_BYTES.get(msg_type)
    if magic != _MAGIC or header is None or len(data) < header:
        return None
    message = Message()
    message.msg_type = msg_type
    message.sample_rate = message.bits_per_sample = message.channels = message.num_frames = None
    message.frames = message.stamp = message.query_code = None
    message._data = b""
    if msg_type == 4:
        message.query_code = struct.unpack_from("<i", data, 16)[0]
        return message
    message.sample_rate = struct.unpack_from("<d", data, 16)[0]
    if msg_type == 2:
        message.bits_per_sample, message.channels = struct.unpack_from("<HH", data, 24)
        message.num_frames = struct.unpack_from("<i", data, 28)[0]
    else:
        message.bits_per_sample, message.channels = struct.unpack_from("<ii", data, 24)
        message.num_frames = struct.unpack_from("<i", data, 40)[0]
    if msg_type == 3:
        message.stamp = Extended80(data[144:154])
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
    bounded whatever the file's length."""
    name = os.fspath(path)
    with open(name, "rb") as file:
        if file.read(len(CAPTURE_TAG)) != CAPTURE_TAG:
            raise FormatError("%s is not a capture file" % name)
        number = 0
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
