"""The callback receiver of the library, in Python.

    with tolvane.Receiver() as receiver:          # the window "TQuenrith"
        for block in receiver.blocks(seconds=10):
            print(block.frame_count, block.rms())

or with a callback, called on the receiver's consumer thread:

    receiver = tolvane.Receiver(on_block=print)
    receiver.wait(10)
    receiver.close()

Each Block holds the frames of one format (numpy array of shape (frames,
channels) when numpy is there, else a flat array('f')), and two times of its
first frame: read_time (what SB_GetReadTime answers: the newest stamp carried
back to this frame, ahead of it by the block and the sender's backlog) and
frame_time (the frame's own time from the model of the stamps; frame_time_kind
says "estimate" until a block shows that nothing waited at the sender, then
"exact"). read_stamp and frame_stamp hold them exactly (Extended80).

On Linux the library's window closes on SIGINT, SIGTERM and SIGHUP; opening a
receiver on the main thread keeps Python's own handlers of these signals, so
Ctrl-C raises KeyboardInterrupt as usual (wait() and blocks() wait in short
steps so that it can).
"""

import atexit
import ctypes
import math
import numbers
import queue
import signal
import sys
import threading
import time
import weakref

from . import _arrays, _native
from .errors import TolvaneError
from .ext80 import Extended80

_WAIT_STEP_S = 0.1

# Callbacks of receivers closed from their own callback, kept until the
# library has freed the receiver: the consumer thread is still returning
# through them when the close returns.
_retired = []
_retired_lock = threading.Lock()


# Receivers not yet closed. They are closed at exit, while the interpreter
# still runs their callbacks: once it finalizes, a consumer thread in a
# callback waits for it for ever, and so would a close that waits for that
# thread.
_open = weakref.WeakSet()


def _close_open_receivers():
    for receiver in list(_open):
        try:
            receiver.close()
        except Exception:
            pass


atexit.register(_close_open_receivers)


def _forget_retired(lib):
    with _retired_lock:
        _retired[:] = [(rid, kept) for rid, kept in _retired
                       if lib.SB_GetReceiverStatus(rid, ctypes.byref(_native.ReceiverStatus())) == 0]


class Block:
    """The frames of one call, with their format and the times of the first."""

    __slots__ = ("frames", "frame_count", "channels", "sample_rate", "first_frame", "read_time", "frame_time",
                 "frame_time_kind", "read_stamp", "frame_stamp")

    def rms(self):
        """The root mean square of each channel."""
        return _arrays.rms(self.frames, self.channels)

    def channel(self, index):
        """The samples of one channel."""
        if not 0 <= index < self.channels:
            raise IndexError("channel %r of a block of %d channels" % (index, self.channels))
        return _arrays.channel(self.frames, self.channels, index)

    def __repr__(self):
        return ("Block(%d frames, %d channels at %g/s, first frame %d, read_time %r, frame_time %r (%s))"
                % (self.frame_count, self.channels, self.sample_rate, self.first_frame, self.read_time,
                   self.frame_time, self.frame_time_kind))


class Status:
    """What a receiver has done so far."""

    __slots__ = ("frames_received", "frames_delivered", "blocks", "blocks_refused", "running", "fill_level")

    def __init__(self, native):
        for name in self.__slots__:
            setattr(self, name, getattr(native, name))
        self.running = bool(self.running)

    def __repr__(self):
        return "Status(%s)" % ", ".join("%s=%r" % (name, getattr(self, name)) for name in self.__slots__)


class Latency:
    """The bounded delay a receiver keeps (latency_ms): asked_ms as given (0: none), held_ms the
    target of the last answer (asked_ms, or the floor of 1024 frames and two 50 ms ticks where
    that is higher, in whole frames at held_rate; 0 before the first answer), held_rate the rate
    it was figured at, raised whether the floor raised it at the rate a block said."""

    __slots__ = ("asked_ms", "held_ms", "held_rate", "raised")

    def __init__(self, native):
        self.asked_ms = native.asked_ms
        self.held_ms = native.held_ms
        self.held_rate = native.held_rate
        self.raised = bool(native.raised)

    @property
    def held_frames(self):
        """held_ms in frames at held_rate (0 before the first answer)."""
        return round(self.held_ms * self.held_rate / 1000.0)

    def __repr__(self):
        return "Latency(%s)" % ", ".join("%s=%r" % (name, getattr(self, name)) for name in self.__slots__)


def _block_of(frames, count, channels, rate, times):
    block = Block()
    data = ctypes.string_at(frames, count * channels * 4)
    block.frames = _arrays.frames_from_bytes(data, channels, little_endian=False)
    block.frame_count = count
    block.channels = channels
    block.sample_rate = rate
    t = times.contents
    block.first_frame = t.first_frame
    block.read_stamp = Extended80(bytes(t.read_stamp)) if t.read_time_known else None
    block.read_time = t.read_time if t.read_time_known else None
    block.frame_time_kind = _native.TIME_KINDS.get(t.frame_time_kind)
    block.frame_stamp = Extended80(bytes(t.frame_stamp)) if block.frame_time_kind else None
    block.frame_time = t.frame_time if block.frame_time_kind else None
    return block


def _text(value, what, most=255):
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    try:
        encoded = value.encode("ascii")
    except UnicodeEncodeError:
        raise ValueError("%s must be ASCII text: %r" % (what, value)) from None
    if len(encoded) > most or b"\0" in encoded:
        raise ValueError("%s must be at most %d characters without a NUL: %r" % (what, most, value))
    return encoded


def _whole(value, what, least, most):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be a whole number, not %s" % (what, type(value).__name__))
    if not least <= value <= most:
        raise ValueError("%s must be %d to %d, not %d" % (what, least, most, value))
    return int(value)


def _seconds(value, what):
    """A wait in seconds: None (no end) or a number >= 0."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number of seconds or None, not %s" % (what, type(value).__name__))
    if not value >= 0 or math.isnan(value):
        raise ValueError("%s must be 0 seconds or more, not %r" % (what, value))
    return float(value)


class Receiver:
    """A receiving application: the window the sender looks for, and the frames it brings.

    window_class   the class the sender finds ("TQuenrith")
    title          the window's title
    sample_rate, channels   what the receiver answers until the first block says otherwise
    pace           "realtime" (frames as they are due by the clock), "fast" (as they come),
                   "device" (frames_per_callback at a time; the callback's blocking write paces),
                   or "none" (no frames; the ring fills)
    frames_per_callback     most frames of one block (1 to 16384)
    latency_ms     0: answer the sender with the whole free room (frames wait about 3 s); above 0:
                   keep about this many milliseconds of frames waiting, as tolvane-receiver
                   /latency= does, raised to the floor of 1024 frames and two 50 ms ticks at each
                   rate (latency() tells the target held)
    show_window    show the window (on Linux: the terminal becomes its keyboard)
    on_block       called with each Block on the receiver's thread; a true answer stops the
                   receiver. Without it the blocks wait for blocks(), at most `queue_blocks` of
                   them (the receiver's ring holds the rest, then the sender waits)
    on_format      called with (channels, sample_rate, bits_per_sample) before the first frames
                   of each format; a true answer stops the receiver
    """

    def __init__(self, window_class="TQuenrith", title=None, sample_rate=22050.0, channels=2, pace="realtime",
                 frames_per_callback=1024, show_window=False, on_block=None, on_format=None, queue_blocks=256,
                 latency_ms=0):
        self._id = 0
        self._error = None
        self._closing = threading.Event()
        encoded_class = _text(window_class, "window_class")
        if not encoded_class:
            raise ValueError("window_class must name a class")
        encoded_title = _text(title, "title")
        if pace not in _native.PACE:
            raise ValueError("pace must be one of %s, not %r" % (", ".join(sorted(_native.PACE)), pace))
        if isinstance(sample_rate, bool) or not isinstance(sample_rate, numbers.Real):
            raise TypeError("sample_rate must be a number, not %s" % type(sample_rate).__name__)
        if not (sample_rate > 0 and math.isfinite(sample_rate)):
            raise ValueError("sample_rate must be a finite number above 0, not %r" % (sample_rate,))
        channels = _whole(channels, "channels", 1, _native.MAX_CHANNELS)
        frames_per_callback = _whole(frames_per_callback, "frames_per_callback", 1, _native.MAX_FRAMES_PER_CALLBACK)
        latency_ms = _whole(latency_ms, "latency_ms", 0, _native.MOST_LATENCY_MS)
        for callback, what in ((on_block, "on_block"), (on_format, "on_format")):
            if callback is not None and not callable(callback):
                raise TypeError("%s must be callable or None" % what)
        queue_blocks = _whole(queue_blocks, "queue_blocks", 1, 1 << 20)

        lib = _native.library()
        _forget_retired(lib)
        self._lib = lib
        self._on_block = on_block
        self._on_format = on_format
        self._queue = None if on_block is not None else queue.Queue(maxsize=queue_blocks)
        self._frames_callback = _native.FRAMES_CALLBACK(self._frames)
        self._format_callback = _native.FORMAT_CALLBACK(self._format)

        options = _native.ReceiverOptions()
        lib.SB_InitReceiverOptions(ctypes.byref(options))
        options.pace = _native.PACE[pace]
        options.sample_rate = float(sample_rate)
        options.channels = channels
        options.frames_per_callback = frames_per_callback
        options.show_window = 1 if show_window else 0
        options.latency_ms = latency_ms
        options.window_class = encoded_class
        options.window_title = encoded_title
        options.on_frames = self._frames_callback
        options.on_format = self._format_callback
        handle = ctypes.c_int32(0)
        kept = _keep_python_signals()
        try:
            result = lib.SB_OpenReceiver(ctypes.byref(options), ctypes.byref(handle))
        finally:
            kept()
        if result != _native.RECEIVER_OK:
            raise TolvaneError("the receiver could not be opened: %s" % _native.error_text(result), result)
        self._id = handle.value
        self.window_class = window_class
        _open.add(self)

    # ---- callbacks, on the receiver's consumer thread ----

    def _frames(self, user, frames, count, channels, rate, times):
        try:
            block = _block_of(frames, count, channels, rate, times)
            if self._queue is None:
                return _native.RECEIVER_STOP if self._on_block(block) else _native.RECEIVER_OK
            while not self._closing.is_set():
                try:
                    self._queue.put(block, timeout=_WAIT_STEP_S)
                    return _native.RECEIVER_OK
                except queue.Full:
                    continue
            return _native.RECEIVER_STOP
        except BaseException as error:  # handed to the thread that waits; the receiver ends
            self._error = error
            return _native.RECEIVER_STOP

    def _format(self, user, channels, rate, bits):
        try:
            if self._on_format is not None and self._on_format(channels, rate, bits):
                return _native.RECEIVER_STOP
            return _native.RECEIVER_OK
        except BaseException as error:
            self._error = error
            return _native.RECEIVER_STOP

    # ---- the caller's side ----

    @property
    def handle(self):
        """The library's handle of this receiver (0 once closed)."""
        return self._id

    def _raise_error(self):
        if self._error is not None:
            error, self._error = self._error, None
            raise error

    def wait(self, timeout=None):
        """Waits up to `timeout` seconds (None: without end) for the receiver to end: its window
        closed, a callback asked to stop, or it was closed. True when it has ended. An exception
        that a callback raised is raised here."""
        timeout = _seconds(timeout, "timeout")
        if self._id == 0:
            self._raise_error()
            return True
        until = None if timeout is None else time.monotonic() + timeout
        while True:
            step = _WAIT_STEP_S if until is None else max(0.0, min(_WAIT_STEP_S, until - time.monotonic()))
            result = self._lib.SB_WaitReceiver(self._id, int(step * 1000))
            if result < 0:
                raise TolvaneError(_native.error_text(result), result)
            if result == 1:
                self._raise_error()
                return True
            if until is not None and time.monotonic() >= until:
                return False

    @property
    def running(self):
        return self._id != 0 and self._lib.SB_WaitReceiver(self._id, 0) == 0

    def _figures(self, function, record):
        if self._id == 0:
            raise TolvaneError("the receiver is closed")
        native = record()
        result = function(self._id, ctypes.byref(native))
        if result != _native.RECEIVER_OK:
            raise TolvaneError(_native.error_text(result), result)
        return native

    def status(self):
        """The receiver's figures (a Status)."""
        return Status(self._figures(self._lib.SB_GetReceiverStatus, _native.ReceiverStatus))

    def latency(self):
        """The bounded delay it keeps (a Latency; all zeros without latency_ms)."""
        return Latency(self._figures(self._lib.SB_GetReceiverLatency, _native.ReceiverLatency))

    def blocks(self, seconds=None):
        """The blocks as they come, for `seconds` (None: until the receiver ends). Only for a
        receiver without on_block."""
        seconds = _seconds(seconds, "seconds")
        if self._queue is None:
            raise TolvaneError("this receiver hands its blocks to on_block")
        until = None if seconds is None else time.monotonic() + seconds
        while True:
            left = None if until is None else until - time.monotonic()
            if left is not None and left <= 0:
                return
            try:
                yield self._queue.get(timeout=_WAIT_STEP_S if left is None else min(_WAIT_STEP_S, left))
            except queue.Empty:
                if not self.running:
                    self._raise_error()
                    while not self._queue.empty():
                        yield self._queue.get_nowait()
                    return

    __iter__ = blocks

    def close(self):
        """Ends the receiver and frees it; from any thread, its callbacks included. Closing twice
        does nothing. A receiver still open at the interpreter's exit is closed then (atexit)."""
        if self._id == 0:
            return
        self._closing.set()
        if sys.is_finalizing():
            # Too late to close: the consumer thread may be waiting for the interpreter, and the close
            # would wait for it. The process's exit ends the thread.
            return
        rid, self._id = self._id, 0
        _open.discard(self)
        result = self._lib.SB_CloseReceiver(rid)
        if result == _native.RECEIVER_OK and self._lib.SB_GetReceiverStatus(
                rid, ctypes.byref(_native.ReceiverStatus())) == 0:
            # Closed from its own callback: freed once that returns.
            with _retired_lock:
                _retired.append((rid, (self._frames_callback, self._format_callback)))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


_CLOSE_SIGNALS = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)]


def _keep_python_signals():
    """Python's handlers of the close signals, as they are now; the function
    returned puts them back (the library's window would take them over). Only
    the main thread can set handlers, and only it needs to."""
    if threading.current_thread() is not threading.main_thread():
        return lambda: None
    kept = [(number, signal.getsignal(number)) for number in _CLOSE_SIGNALS]

    def restore():
        for number, handler in kept:
            if handler is not None:
                signal.signal(number, handler)
    return restore
