"""The readers on files the programs wrote, and on files cut short or made
to mislead: every one ends in FormatError with its reason, never in another
exception or a crash."""

import json
import os
import random
import struct
import subprocess

import numpy
import pytest

import tolvane
from tolvane import files
from conftest import GENEROUS, Sender, program, receiver_window_in, wait_for


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A report, a WAV take and a capture of one short run of the real programs."""
    folder = tmp_path_factory.mktemp("run")
    paths = {name: str(folder / name) for name in ("report.json", "take.wav", "capture.tvcap")}
    receiver = subprocess.Popen([program("TOLVANE_RECEIVER_PROGRAM"), "/seconds=4", "/consume=fast",
                                 "/report=" + paths["report.json"], "/wav=" + paths["take.wav"],
                                 "/capture=" + paths["capture.tvcap"]],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: receiver_window_in(os.environ["TOLVANE_WIN32_DIR"]), "the receiver's window")
    with Sender():
        assert receiver.wait(timeout=4 + GENEROUS) == 0
    with open(paths["report.json"]) as report:
        paths["figures"] = json.load(report)
    return paths


def test_the_report_reads_as_the_receiver_wrote_it(recorded):
    report = tolvane.read_report(recorded["report.json"])
    assert report == recorded["figures"]
    assert report.blocks > 0 and report.blocks_refused == 0 and report.channels == 2
    assert report.sample_rate == 22050 and report.stamp_check_failures == 0


def test_the_take_holds_every_frame_consumed(recorded):
    take = tolvane.read_wav(recorded["take.wav"])
    figures = recorded["figures"]
    assert (take.sample_rate, take.channels) == (22050, 2)
    assert take.frame_count == figures["frames_consumed"] > 0
    assert take.frames.shape == (take.frame_count, 2)
    assert all(abs(r - 0.5 ** 0.5) < 0.01 for r in take.rms()), take.rms()


def test_the_capture_holds_every_message_and_its_blocks_the_frames_of_the_take(recorded):
    records = tolvane.read_capture(recorded["capture.tvcap"])
    assert [r.number for r in records] == list(range(1, len(records) + 1))
    assert len(records) == len(list(tolvane.iter_capture(recorded["capture.tvcap"])))
    messages = [r.message() for r in records]
    figures = recorded["figures"]
    blocks = [m for m in messages if m is not None and m.msg_type == 3]
    queries = [m for m in messages if m is not None and m.msg_type == 4]
    assert len(blocks) == figures["blocks"] and len(queries) == figures["queries"]
    assert {q.query_code for q in queries} <= {0, 1, 2, 4}
    for record, message in zip(records, messages):
        assert record.dw_data == 65
        if message is not None and message.msg_type == 3:
            assert message.stamp.is_finite()
            assert abs(message.stamp.seconds - record.arrival_s) < GENEROUS, "stamps are about the arrival"
            assert record.answer > 0 and message.frames == message.num_frames
    # The receiver consumed the frames as they came: the take begins with the blocks' frames.
    take = tolvane.read_wav(recorded["take.wav"])
    sent = numpy.concatenate([m.samples() for m in blocks])
    assert numpy.array_equal(sent[:take.frame_count], take.frames[:len(sent)])


def cut(source, length, folder, name):
    with open(source, "rb") as whole:
        data = whole.read(length)
    path = os.path.join(folder, name)
    with open(path, "wb") as part:
        part.write(data)
    return path


def test_files_cut_short_are_refused_with_their_reason(recorded, tmp_path):
    size = os.path.getsize(recorded["take.wav"])
    for length in list(range(0, 80)) + [size // 2, size - 4, size - 1]:
        with pytest.raises(tolvane.FormatError, match="take.wav"):
            tolvane.read_wav(cut(recorded["take.wav"], length, tmp_path, "take.wav"))

    with open(recorded["report.json"], "rb") as whole:
        report = whole.read()
    # Every cut before the closing brace; what follows it is white space.
    closing = report.rindex(b"}")
    for length in sorted(set(range(0, closing, max(1, closing // 300))) | {closing}):
        with pytest.raises(tolvane.FormatError, match="report.json"):
            tolvane.read_report(cut(recorded["report.json"], length, tmp_path, "report.json"))

    # A capture cut between two records is a shorter capture; cut anywhere
    # else it names the record that was cut.
    records = tolvane.read_capture(recorded["capture.tvcap"])
    ends = [8]
    for record in records:
        ends.append(ends[-1] + 28 + len(record.data))
    limit = ends[min(3, len(ends) - 1)]
    for length in list(range(0, limit + 1)) + [ends[-1] - 1]:
        path = cut(recorded["capture.tvcap"], length, tmp_path, "capture.tvcap")
        if length in ends:
            assert len(tolvane.read_capture(path)) == ends.index(length)
        else:
            with pytest.raises(tolvane.FormatError, match=r"capture\.tvcap(: record \d+ is cut short| is not a)"):
                tolvane.read_capture(path)


def wav_bytes(tag=3, channels=2, rate=22050, byte_rate=None, align=None, bits=32, data=b"\0" * 16, data_size=None,
              chunks=b""):
    align = channels * bits // 8 if align is None else align
    byte_rate = rate * align if byte_rate is None else byte_rate
    fmt = b"fmt " + struct.pack("<IHHIIHH", 16, tag, channels, rate, byte_rate, align, bits)
    body = chunks + fmt + b"data" + struct.pack("<I", len(data) if data_size is None else data_size) + data
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body


HOSTILE_WAVS = [
    ("a PCM take", wav_bytes(tag=1, bits=16, align=4), "format 1 with 16 bits"),
    ("no channel", wav_bytes(channels=0, align=0), "does not add up"),
    ("a rate of 0", wav_bytes(rate=0), "does not add up"),
    ("frames of the wrong size", wav_bytes(align=12), "does not add up"),
    ("a byte rate that does not add up", wav_bytes(byte_rate=7), "does not add up"),
    ("data that are no whole frames", wav_bytes(data=b"\0" * 13), "no whole number"),
    ("a data chunk larger than the file", wav_bytes(data_size=0xFFFFFFF8), "cut short"),
    ("a chunk that runs past the end", wav_bytes(chunks=b"LIST" + struct.pack("<I", 0xFFFFFFF0)), "no data chunk"),
    ("data before the format", b"RIFF\x24\0\0\0WAVEdata\x08\0\0\0" + b"\0" * 8, "no fmt chunk"),
    ("a fmt chunk cut short", b"RIFF\x10\0\0\0WAVEfmt \x10\0\0\0\x03\0", "fmt chunk is cut short"),
    ("not RIFF", b"RIFX" + b"\0" * 40, "is not a WAV file"),
    ("an empty file", b"", "is not a WAV file"),
]


def test_a_well_formed_wav_reads_with_odd_chunks_before_its_data(tmp_path):
    frames = struct.pack("<4f", 0.5, -0.5, 1.0, -1.0)
    path = tmp_path / "odd.wav"
    path.write_bytes(wav_bytes(data=frames, chunks=b"junk\x03\0\0\0abc\0"))  # an odd chunk and its pad byte
    take = tolvane.read_wav(path)
    assert take.frame_count == 2 and take.frames.tolist() == [[0.5, -0.5], [1.0, -1.0]]


HOSTILE_REPORTS = [
    ("not JSON", b"blocks: 7", "is not JSON"),
    ("a list", b"[1, 2]", "not a receiver's report"),
    ("NaN", b'{"seconds": NaN}', "out of range in seconds"),
    ("not UTF-8", b'{"seconds": "\xff"}', "is not JSON"),
    ("nesting without end", b"[" * 100000 + b"]" * 100000, "nested too deeply"),
    ("empty", b" \n", "is empty"),
    ("no figure of a report", b'{"verdict": "good"}', "none of a receiver's figures"),
    ("a figure missing", b'{"seconds": 1}', "it has no"),
]
_GOOD = {"seconds": 1.0, "sample_rate": 22050, "channels": 2, "bits_per_sample": 16, "blocks": 3,
         "frames_received": 100, "frames_consumed": 100}
_COLUMNS = ("seconds", "frequency_hz", "fill_level", "blocks_taken", "blocks_refused", "frames_consumed")
INF = float("inf")
# (change to a good report, the reason given); Infinity is written as 1e400, which JSON reads as inf.
WRONG_FIGURES = [
    ({"blocks": "3"}, "wrong kind in blocks: \"3\""),
    ({"blocks": -1}, "out of range in blocks: -1"),
    ({"blocks": True}, "wrong kind in blocks: true"),
    ({"blocks": 10 ** 400}, "out of range in blocks"),
    ({"channels": 2.5}, "out of range in channels: 2.5"),
    ({"seconds": "long"}, "wrong kind in seconds"),
    ({"seconds": INF}, "out of range in seconds: Infinity"),
    ({"seconds": -1e300}, "out of range in seconds"),
    ({"sample_rate": 1e300}, "out of range in sample_rate"),
    ({"latency_s": {"min": 1}}, "wrong kind in latency_s.median: null"),
    ({"latency_s": [1, 2, 3]}, "wrong kind in latency_s: [1, 2, 3]"),
    ({"latency_s": {"min": 0.1, "median": INF, "max": 0.3}}, "out of range in latency_s.median: Infinity"),
    ({"ring_wait_s": {"min": -INF, "median": 1, "max": 2}}, "out of range in ring_wait_s.min"),
    ({"frames_per_tick": {"min": 1024, "median": 1100.5, "max": 2048}}, "out of range in frames_per_tick.median"),
    ({"wav_problem": 5}, "wrong kind in wav_problem: 5 (a text expected)"),
    ({"play_problem": ["x"]}, "wrong kind in play_problem"),
    ({"stamp_failures": {"tick": -2}}, "out of range in stamp_failures.tick: -2"),
    ({"stamp_failures": [1]}, "wrong kind in stamp_failures"),
    ({"blocks_per_second_timeline": [1, "x"]}, "wrong kind in blocks_per_second_timeline[1]"),
    ({"latency_held_ms": "150"}, "wrong kind in latency_held_ms: \"150\""),
    ({"latency_held_ms": -150}, "out of range in latency_held_ms"),
    ({"latency_target_ms": INF}, "out of range in latency_target_ms"),
    ({"play": "yes"}, "wrong kind in play: \"yes\" (an object expected)"),
    ({"play": [1]}, "wrong kind in play"),
    ({"play": {"opens": 1.5}}, "out of range in play.opens"),
    ({"play": {"frames_played": "all"}}, "wrong kind in play.frames_played"),
    ({"play": {"problem": 7}}, "wrong kind in play.problem"),
    ({"play": {"device_delay_s": {"min": 0, "median": 0.1, "max": 0.2}}}, "wrong kind in play.device_delay_s.p95"),
    ({"play": {"device_delay_s": {"min": 0, "median": 0.1, "p95": INF, "max": 0.2}}},
     "out of range in play.device_delay_s.p95"),
    ({"outputs_incomplete": "report.json"}, "wrong kind in outputs_incomplete: \"report.json\" (a list"),
    ({"outputs_incomplete": [5]}, "wrong kind in outputs_incomplete[0]: 5"),
    ({"outputs_incomplete": [{"file": "a.wav"}]}, "wrong kind in outputs_incomplete[0].problem: null"),
    ({"outputs_incomplete": [{"file": 1, "problem": "full"}]}, "wrong kind in outputs_incomplete[0].file"),
    ({"timeline": {"seconds": [1]}}, "wrong kind in timeline"),
    ({"timeline": dict((c, [1, 2]) for c in _COLUMNS[:-1]) | {"frames_consumed": [1]}}, "different lengths"),
    ({"timeline": dict((c, ["a"]) for c in _COLUMNS)}, "wrong kind in timeline.seconds: \"a\""),
    ({"timeline": dict((c, [0, 1]) for c in _COLUMNS) | {"seconds": [0, INF]}}, "out of range in timeline.seconds"),
    ({"timeline": dict((c, [0, 1]) for c in _COLUMNS) | {"seconds": [1, 0.5]}}, "runs backwards"),
    ({"timeline": dict((c, [0, 1]) for c in _COLUMNS) | {"fill_level": [0, -1]}}, "out of range in timeline.fill"),
]


@pytest.mark.parametrize("change, reason", WRONG_FIGURES)
def test_a_report_with_a_figure_of_the_wrong_kind_is_refused(tmp_path, change, reason):
    path = tmp_path / "report.json"
    path.write_text(json.dumps(dict(_GOOD, **change)).replace("Infinity", "1e400"))
    with pytest.raises(tolvane.FormatError) as refused:
        tolvane.read_report(path)
    assert reason in refused.value.reason and str(refused.value) == "%s %s" % (path, refused.value.reason)


def test_a_report_with_null_figures_and_figures_of_its_own_reads(tmp_path):
    path = tmp_path / "report.json"
    path.write_text(json.dumps(dict(_GOOD, latency_s=None, frequency_min_hz=None, verdict="good run", blocks=None,
                                    play=None, outputs_incomplete=[{"file": "a.wav", "problem": "disk full"}])))
    report = tolvane.read_report(path)
    assert report.latency_s is None and report.verdict == "good run"


def capture_record(message, cb_data=None, record_bytes=None, answer=0, arrival=1.7e9):
    cb = len(message) if cb_data is None else cb_data
    total = 28 + cb if record_bytes is None else record_bytes
    return struct.pack("<IdQIi", total, arrival, 65, cb, answer) + message


HOSTILE_CAPTURES = [
    ("another tag", b"TVCAP002", "is not a capture file"),
    ("a message beyond 1 MiB", b"TVCAP001" + capture_record(b"", cb_data=(1 << 20) + 1), "record 1 is damaged"),
    ("sizes that disagree", b"TVCAP001" + capture_record(b"abcd", record_bytes=31), "record 1 is damaged"),
    ("a record header cut short", b"TVCAP001" + capture_record(b"ab")[:20], "record 1 is cut short"),
    ("a second record cut short", b"TVCAP001" + capture_record(b"ab") + capture_record(b"abcdef")[:31],
     "record 2 is cut short"),
    # Arrival times as tolvane-probe /replay= refuses them.
    ("an arrival that is NaN", b"TVCAP001" + capture_record(b"ab", arrival=float("nan")),
     "record 1 has an arrival time that is no time"),
    ("an arrival of -1e300 s", b"TVCAP001" + capture_record(b"ab", arrival=-1e300),
     "record 1 has an arrival time that is no time"),
    ("an arrival of infinity", b"TVCAP001" + capture_record(b"ab") + capture_record(b"ab", arrival=float("inf")),
     "record 2 has an arrival time that is no time"),
    ("an arrival after the year 9999", b"TVCAP001" + capture_record(b"ab", arrival=253402300800.0),
     "record 1 has an arrival time that is no time"),
    ("an arrival a minute before the last", b"TVCAP001" + capture_record(b"ab") +
     capture_record(b"ab", arrival=1.7e9 - 60), "record 2 arrived 60.000 s before record 1"),
]


HOSTILE = ([(tolvane.read_wav,) + h for h in HOSTILE_WAVS] + [(tolvane.read_report,) + h for h in HOSTILE_REPORTS] +
           [(tolvane.read_capture,) + h for h in HOSTILE_CAPTURES])


@pytest.mark.parametrize("reader, what, data, reason", HOSTILE, ids=["%s: %s" % (h[0].__name__, h[1]) for h in HOSTILE])
def test_a_hostile_file_is_refused_with_its_reason(tmp_path, reader, what, data, reason):
    path = tmp_path / "hostile"
    path.write_bytes(data)
    with pytest.raises(tolvane.FormatError, match=reason):
        reader(path)


def block_message(msg_type=3, bits=16, channels=2, frames=4, extra=b"", rate=22050.0):
    header = {1: 144, 2: 40, 3: 336}[msg_type]
    data = bytearray(header)
    struct.pack_into("<Iii", data, 0, 0x80008000, header, msg_type)
    struct.pack_into("<d", data, 16, rate)
    if msg_type == 2:
        struct.pack_into("<HHi", data, 24, bits & 0xFFFF, channels & 0xFFFF, frames)
    else:
        struct.pack_into("<iii", data, 24, bits, channels, 0)
        struct.pack_into("<i", data, 40, frames)
    frame_bytes = max(0, bits // 8 * channels)
    return bytes(data) + b"\x01" * (frame_bytes * frames) + extra


MESSAGES = [
    ("a timed 16-bit stereo block", block_message(), (3, 4, True)),
    ("three bytes too many", block_message(extra=b"abc"), (3, 4, True)),
    ("a short block", block_message(msg_type=2, bits=8, channels=1, frames=9), (2, 9, True)),
    ("a width no writer stores", block_message(bits=24, channels=2, frames=3), (3, 3, False)),
    ("six channels", block_message(bits=16, channels=6, frames=2), (3, 2, False)),
    ("a negative channel count", block_message(bits=16, channels=-2, frames=0) + b"\0" * 40, (3, 0, False)),
    ("a negative width", block_message(bits=-16, channels=2, frames=0) + b"\0" * 40, (3, 0, False)),
    ("a header alone", block_message(frames=0), (3, 0, False)),
]


@pytest.mark.parametrize("what, data, expected", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_messages_decode_as_the_receiving_half_counts_them(what, data, expected):
    message = tolvane.decode_message(data)
    msg_type, frames, stored = expected
    assert (message.msg_type, message.frames) == (msg_type, frames)
    samples = message.samples()
    assert (samples is not None) == stored
    if stored:
        assert samples.shape == (frames, message.channels)


def test_bytes_that_are_no_message_decode_to_none_and_random_bytes_never_raise():
    assert tolvane.decode_message(b"") is None
    assert tolvane.decode_message(b"\0" * 400) is None  # no magic
    assert tolvane.decode_message(block_message()[:300]) is None  # shorter than its header
    assert tolvane.decode_message(struct.pack("<Iii", 0x80008000, 0, 9) + b"\0" * 400) is None  # type 9
    chooser = random.Random(21)
    for _ in range(3000):
        size = chooser.choice([12, 40, 120, 144, 336, 400, 1000])
        data = bytearray(chooser.getrandbits(8) for _ in range(size))
        struct.pack_into("<I", data, 0, 0x80008000)
        struct.pack_into("<i", data, 8, chooser.randint(0, 5))
        message = tolvane.decode_message(data)
        if message is not None:
            message.samples()


@pytest.mark.parametrize("reader", [tolvane.read_report, tolvane.read_wav, tolvane.read_capture])
def test_a_reader_given_no_file_says_so(reader, tmp_path):
    with pytest.raises(TypeError):
        reader(None)
    with pytest.raises(FileNotFoundError):
        reader(tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        reader(tmp_path)


def test_a_capture_whose_clock_was_set_back_less_than_a_minute_reads(tmp_path):
    path = tmp_path / "capture.tvcap"
    path.write_bytes(b"TVCAP001" + capture_record(b"ab") + capture_record(b"cd", arrival=1.7e9 - 59.9) +
                     capture_record(b"ef", arrival=0.0 + 1.7e9))
    assert [r.arrival_s for r in tolvane.read_capture(path)] == [1.7e9, 1.7e9 - 59.9, 1.7e9]


WIRE_PROGRAM = """
#include <stdio.h>
#include "messaging/sb_wire.h"
int main(void)
{
%s
    return 0;
}
"""


def test_the_wire_constants_are_those_of_the_c_headers(tmp_path):
    # Compiled from the headers the library is built from, by the build's C compiler.
    compiler = os.environ.get("TOLVANE_C_COMPILER")
    if not compiler:
        pytest.fail("TOLVANE_C_COMPILER names no C compiler: run these tests through ctest")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    lines = "\n".join('    printf("%s %%llu\\n", (unsigned long long)(%s));' % (name, name) for name in files.WIRE)
    program = tmp_path / "wire.c"
    program.write_text(WIRE_PROGRAM % lines)
    built = str(tmp_path / "wire")
    subprocess.run([compiler, "-std=c11", "-Wall", "-Werror", "-I", source, str(program), "-o", built], check=True,
                   timeout=GENEROUS)
    printed = subprocess.run([built], check=True, capture_output=True, text=True, timeout=GENEROUS).stdout
    assert {name: int(value) for name, value in (line.split() for line in printed.splitlines())} == files.WIRE
