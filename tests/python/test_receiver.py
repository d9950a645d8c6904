"""The Python receiver against the real sender, and its answers to misuse.

The stream is checked as the reference receiver checks it: every frame
arrives, once and in order; the tone's frequency stays in 100 to 1900 Hz; and
the two times of each block's first frame behave as documented: the frame's
own time runs with the frames, exactly, once a block showed nothing waiting
at the sender (an estimate before that is never early), and SB_GetReadTime's
answer lies a whole number of frames ahead of it.
"""

import ctypes
import fractions
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

import numpy
import pytest

import tolvane
from tolvane import _arrays, _native
from conftest import GENEROUS, Sender, wait_for

RATE = 22050
WHOLE = 1e-3  # frames: how close to whole a lead or a step must be at these stamps


def collect(receiver, frames_wanted):
    """Blocks until `frames_wanted` frames came (or the deadline)."""
    blocks = []
    until = time.monotonic() + GENEROUS
    for block in receiver.blocks(seconds=GENEROUS):
        blocks.append(block)
        if sum(b.frame_count for b in blocks) >= frames_wanted or time.monotonic() > until:
            break
    return blocks


def frequencies(blocks):
    """The tone's frequency at each frame: channel 0 the sine, channel 1 the
    cosine of one phase."""
    frames = numpy.concatenate([b.frames for b in blocks]).astype(numpy.float64)
    phase = numpy.unwrap(numpy.arctan2(frames[:, 0], frames[:, 1]))
    return numpy.diff(phase) * RATE / (2 * math.pi)


def test_the_python_receiver_takes_the_stream_and_both_times_agree_with_the_stamps():
    opened = time.monotonic()
    with tolvane.Receiver(pace="realtime") as receiver, Sender():
        first = collect(receiver, 1)
        first_callback_s = time.monotonic() - opened
        blocks = first + collect(receiver, 7 * RATE)
        status = receiver.status()
    assert sum(b.frame_count for b in blocks) >= 7 * RATE, "frames arrived"
    assert all(b.channels == 2 and b.sample_rate == RATE for b in blocks), "the stream as sent"
    for earlier, later in zip(blocks, blocks[1:]):
        assert later.first_frame == earlier.first_frame + earlier.frame_count, "every frame, once and in order"
    assert status.frames_delivered >= sum(b.frame_count for b in blocks) and status.blocks_refused == 0

    hz = frequencies(blocks)
    assert 99.0 <= hz.min() and hz.max() <= 1901.0, "the tone in 100 to 1900 Hz: %.1f to %.1f" % (hz.min(), hz.max())
    assert hz.min() < 300 and hz.max() > 1700, "a whole sweep in 7 s: %.1f to %.1f Hz" % (hz.min(), hz.max())

    timed = [b for b in blocks if b.read_stamp is not None and b.frame_stamp is not None]
    assert len(timed) > len(blocks) // 2
    leads = []
    worst = 0.0  # frames: the furthest a lead or a step lay from whole
    for block in timed:
        lead = (block.read_stamp.fraction() - block.frame_stamp.fraction()) * RATE
        worst = max(worst, float(abs(lead - round(lead))))
        assert abs(lead - round(lead)) < WHOLE, "read time a whole number of frames ahead: %s" % float(lead)
        assert 0 <= round(lead) <= 65535 + 16384, "ahead by the block and the backlog: %s frames" % float(lead)
        leads.append(round(lead))
        assert block.read_time == float(block.read_stamp) and block.frame_time == float(block.frame_stamp)
        assert abs(block.frame_time - time.time()) < GENEROUS, "the frame's own time is about now"

    kinds = [b.frame_time_kind for b in timed]
    assert "exact" in kinds, "a block that took all the sender had made the times exact"
    assert "estimate" not in kinds[kinds.index("exact"):], "exact times stay exact in one stream"
    exact = [b for b in timed if b.frame_time_kind == "exact"]
    for earlier, later in zip(exact, exact[1:]):
        step = (later.frame_stamp.fraction() - earlier.frame_stamp.fraction()) * RATE
        worst = max(worst, float(abs(step - (later.first_frame - earlier.first_frame))))
        assert abs(step - (later.first_frame - earlier.first_frame)) < WHOLE, "own times run with the frames"
    origin = exact[0].frame_stamp.fraction() - fractions.Fraction(exact[0].first_frame, RATE)
    for block in timed[:kinds.index("exact")]:
        early = (block.frame_stamp.fraction() - origin - fractions.Fraction(block.first_frame, RATE)) * RATE
        assert early > -WHOLE, "an estimate is never before the true time: %s frames" % float(early)
    print("first callback %.3f s after the open; read time ahead by %d / %d / %d frames (min / median / max) "
          "in %d blocks, %d of them exact; leads and steps whole to %.2g frames"
          % (first_callback_s, min(leads), statistics.median(leads), max(leads), len(leads), len(exact), worst))


# A tick that finds the ring below a tick and 30 ms is told of the sender's least frames (1024) even where
# less is below the target, so at the floor, where the target is that low mark, the ring may hold up to
# 1024 frames above it for a tick; above the floor the room below the target is at least that.
@pytest.mark.parametrize("latency_ms, held_frames, raised, most_waiting", [
    (150, 3307, False, 3307),        # 150 ms at 22050, in whole frames
    (50, 1764, True, 1764 + 1024),   # below the floor at 22050: a tick and 30 ms for a late one, 80 ms
])
def test_a_bounded_delay_keeps_the_fill_level_at_or_below_the_target_held(latency_ms, held_frames, raised,
                                                                          most_waiting):
    # After each block the consumer read: the frames up to its end, and what still waited in the ring.
    seen = []
    opened = []

    def on_block(block):
        seen.append((block.first_frame + block.frame_count, opened[0].status().fill_level))
        return block.first_frame >= 4 * RATE  # four seconds of stream, then the receiver ends itself

    receiver = tolvane.Receiver(latency_ms=latency_ms, on_block=on_block)
    opened.append(receiver)
    try:
        with Sender():
            assert receiver.wait(GENEROUS), "four seconds of stream came"
        latency = receiver.latency()
    finally:
        receiver.close()
    after_first_second = [fill for end, fill in seen if end > RATE]
    assert after_first_second, "blocks after the first second"
    assert max(after_first_second) > 0, "the ring held frames"
    assert max(after_first_second) <= most_waiting, \
        "at most the target waits: %d frames of %d" % (max(after_first_second), most_waiting)
    assert (latency.asked_ms, latency.held_rate, latency.held_frames, latency.raised) == \
        (latency_ms, RATE, held_frames, raised), latency
    print("latency_ms=%d: held %.2f ms (%d frames), fill after the first second %d / %d / %d frames "
          "(min / median / max) in %d blocks" % (latency_ms, latency.held_ms, held_frames, min(after_first_second),
                                                 statistics.median(after_first_second), max(after_first_second),
                                                 len(after_first_second)))


def test_callbacks_stop_and_close_the_receiver_from_its_own_thread():
    seen = []

    def on_block(block):
        seen.append(block)
        if len(seen) == 3:
            receiver.close()  # from the receiver's own thread
        return False

    formats = []
    receiver = tolvane.Receiver(pace="fast", on_block=on_block, on_format=lambda *f: formats.append(f))
    with Sender():
        assert receiver.wait(GENEROUS), "the close from the callback ended the receiver"
    assert len(seen) == 3 and formats == [(2, float(RATE), 16)]
    with pytest.raises(tolvane.TolvaneError, match="closed"):
        receiver.status()
    receiver.close()  # again: nothing happens
    with pytest.raises(tolvane.TolvaneError, match="hands its blocks to on_block"):
        next(receiver.blocks())

    stopped = tolvane.Receiver(pace="fast", on_block=lambda block: True)  # a true answer stops
    with Sender():
        assert stopped.wait(GENEROUS)
    assert not stopped.running and stopped.status().frames_delivered > 0
    stopped.close()


def test_an_exception_in_a_callback_ends_the_receiver_and_is_raised_by_wait():
    def on_block(block):
        raise RuntimeError("the callback failed on purpose")

    with tolvane.Receiver(pace="fast", on_block=on_block) as receiver, Sender():
        with pytest.raises(RuntimeError, match="on purpose"):
            receiver.wait(GENEROUS)


def test_blocks_end_when_the_window_is_closed_and_arrays_serve_without_numpy(monkeypatch):
    monkeypatch.setattr(_arrays, "numpy", None)
    library = ctypes.CDLL(_native.library_path())  # on Linux the library is the Win32 layer too
    library.FindWindowA.restype = ctypes.c_void_p
    library.FindWindowA.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    library.PostMessageA.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_size_t, ctypes.c_ssize_t]
    with tolvane.Receiver(pace="fast", frames_per_callback=500) as receiver, Sender():
        blocks = []
        for block in receiver.blocks(seconds=GENEROUS):
            blocks.append(block)
            if len(blocks) == 4:
                window = library.FindWindowA(b"TQuenrith", None)
                assert window, "the receiver's window"
                assert library.PostMessageA(window, 0x0010, 0, 0)  # WM_CLOSE
        assert not receiver.running, "the iteration ended with the receiver"
    import array
    assert len(blocks) >= 4
    for block in blocks[:4]:
        assert isinstance(block.frames, array.array) and len(block.frames) == 2 * block.frame_count
        assert all(abs(r - math.sqrt(0.5)) < 0.05 for r in block.rms()), "the tone's RMS is 1/sqrt(2)"
        assert list(block.channel(1)) == list(block.frames[1::2])


def test_two_receivers_of_one_class_and_a_closed_one_are_told_apart():
    with tolvane.Receiver() as first:
        with pytest.raises(tolvane.TolvaneError, match="window class could not be registered") as caught:
            tolvane.Receiver()
        assert caught.value.code == -6
        with tolvane.Receiver(window_class="TQpython2", channels=1, sample_rate=48000) as second:
            assert second.running and first.running
        assert not second.running
        with pytest.raises(tolvane.TolvaneError):
            second.status()


BAD_ARGUMENTS = [
    (dict(pace="slow"), ValueError, "pace must be one of"),
    (dict(channels=0), ValueError, "channels must be 1 to 4"),
    (dict(channels=5), ValueError, "channels must be 1 to 4"),
    (dict(channels="2"), TypeError, "channels must be a whole number"),
    (dict(channels=2.0), TypeError, "channels must be a whole number"),
    (dict(sample_rate=0), ValueError, "sample_rate must be a finite number above 0"),
    (dict(sample_rate=float("nan")), ValueError, "sample_rate"),
    (dict(sample_rate=float("inf")), ValueError, "sample_rate"),
    (dict(sample_rate="fast"), TypeError, "sample_rate must be a number"),
    (dict(frames_per_callback=0), ValueError, "frames_per_callback must be 1 to 16384"),
    (dict(frames_per_callback=16385), ValueError, "frames_per_callback"),
    (dict(window_class=""), ValueError, "window_class must name a class"),
    (dict(window_class="T\u00e4st"), ValueError, "ASCII"),
    (dict(window_class="x" * 256), ValueError, "at most 255"),
    (dict(window_class="a\0b"), ValueError, "NUL"),
    (dict(window_class=b"TQuenrith"), TypeError, "window_class must be a str"),
    (dict(title=7), TypeError, "title must be a str"),
    (dict(on_block=3), TypeError, "on_block must be callable"),
    (dict(on_format="no"), TypeError, "on_format must be callable"),
    (dict(queue_blocks=0), ValueError, "queue_blocks"),
    (dict(latency_ms=-1), ValueError, "latency_ms must be 0 to 2147483647"),
    (dict(latency_ms=2 ** 31), ValueError, "latency_ms must be 0 to 2147483647"),
    (dict(latency_ms=150.0), TypeError, "latency_ms must be a whole number"),
    (dict(window_class="a" * 30), tolvane.TolvaneError, "class could not be registered"),  # the layer takes 24
]


@pytest.mark.parametrize("arguments, error, message", BAD_ARGUMENTS)
def test_bad_arguments_raise_with_a_message(arguments, error, message):
    with pytest.raises(error, match=message):
        tolvane.Receiver(**arguments)


def test_bad_waits_raise_with_a_message():
    with tolvane.Receiver() as receiver:
        for timeout, error in ((-1, ValueError), (float("nan"), ValueError), ("1", TypeError), (True, TypeError)):
            with pytest.raises(error, match="timeout"):
                receiver.wait(timeout)
        with pytest.raises(ValueError, match="seconds"):
            next(receiver.blocks(seconds=-2))
        assert receiver.wait(0) is False and receiver.wait(0.05) is False


def test_a_library_that_cannot_be_loaded_is_an_error_not_a_crash(tmp_path):
    script = "import tolvane\ntry:\n    tolvane.Receiver()\nexcept tolvane.TolvaneError as e:\n    print(e)\n"
    not_a_library = tmp_path / "libtolvane.so.0"
    not_a_library.write_bytes(b"\x7fELF but not one")
    for path in (str(tmp_path / "missing.so"), str(not_a_library)):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=GENEROUS,
                              env=dict(os.environ, TOLVANE_LIBRARY=path))
        assert done.returncode == 0, done.stderr
        assert "could not be loaded" in done.stdout and path in done.stdout



# Exits while the consumer thread hands over blocks as fast as it can (the sender's backlog, 64
# frames at a time), so that it is in a callback or about to enter one: the interpreter's
# finalization once stopped that thread there, then waited for it in Receiver.__del__.
LEFT_OPEN = """
import sys, threading, tolvane
enough = threading.Event()
taken = []
def on_block(block):
    taken.append(block.frame_count)
    if len(taken) >= 20:
        enough.set()
receiver = tolvane.Receiver(pace="fast", frames_per_callback=64, **({"on_block": on_block} if sys.argv[1] == "on_block" else {}))
if sys.argv[1] == "blocks":
    for block in receiver.blocks(seconds=%(deadline)r):
        on_block(block)
        if enough.is_set():
            break
print("took blocks" if enough.wait(%(deadline)r) else "too few blocks", flush=True)
"""


def pythons():
    """This interpreter, Debian's (whose finalization hung more often) and the first python3 on the
    PATH, each once."""
    found = {}
    for candidate in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
        if candidate and os.path.exists(candidate):
            real = subprocess.run([candidate, "-c", "import sys; print(sys.executable)"], capture_output=True,
                                  text=True, timeout=GENEROUS).stdout.strip()
            found.setdefault(os.path.realpath(real or candidate), candidate)
    return list(found.values())


@pytest.mark.parametrize("python", pythons())
@pytest.mark.parametrize("mode", ["on_block", "blocks"])
def test_a_script_that_never_closes_its_receiver_ends_at_exit(python, mode):
    script = LEFT_OPEN % {"deadline": GENEROUS}
    with Sender():
        for run in range(5):
            try:
                done = subprocess.run([python, "-c", script, mode], capture_output=True, text=True,
                                      timeout=2 * GENEROUS)
            except subprocess.TimeoutExpired:
                pytest.fail("run %d of %s with a receiver left open did not end" % (run + 1, python))
            assert done.returncode == 0 and done.stdout == "took blocks\n", (run, done.stdout, done.stderr)


def test_the_library_says_the_release_of_the_package_when_it_can():
    # A library without SB_GetVersion (older than the call) says nothing: None.
    has_call = hasattr(_native.library(), "SB_GetVersion")
    assert tolvane.library_version() == (tolvane.__version__ if has_call else None)
    assert re.fullmatch(r"\d+\.\d+\.\d+", tolvane.__version__)
