"""The shared library and its C declarations, described once in ctypes.

The library is looked for, in this order, at TOLVANE_LIBRARY (a path, to use
another build), in this package's own folder (the library a wheel carries:
tolvane.dll on Windows, libtolvane.so.0 elsewhere), where `cmake --install`
put it beside this package (the _place module it wrote), and where the
system finds libtolvane. It is loaded on first use: the file readers need
none of it.
"""

import ctypes
import ctypes.util
import os
import threading

from .errors import TolvaneError

# sb_callback.h
PACE = {"realtime": 0, "fast": 1, "device": 2, "none": 3}
TIME_KINDS = {0: None, 1: "estimate", 2: "exact"}
RECEIVER_OK = 0
RECEIVER_STOP = 1
MAX_FRAMES_PER_CALLBACK = 16384
MAX_CHANNELS = 4
MOST_LATENCY_MS = 2 ** 31 - 1  # SbReceiverOptions::latency_ms is an int32_t


class FrameTimes(ctypes.Structure):
    _fields_ = [
        ("first_frame", ctypes.c_int64),
        ("read_time_known", ctypes.c_int32),
        ("frame_time_kind", ctypes.c_int32),
        ("read_time", ctypes.c_double),
        ("frame_time", ctypes.c_double),
        ("read_stamp", ctypes.c_uint8 * 10),
        ("frame_stamp", ctypes.c_uint8 * 10),
        ("fill_level", ctypes.c_int32),
    ]


class ReceiverStatus(ctypes.Structure):
    _fields_ = [
        ("frames_received", ctypes.c_int64),
        ("frames_delivered", ctypes.c_int64),
        ("blocks", ctypes.c_int64),
        ("blocks_refused", ctypes.c_int64),
        ("running", ctypes.c_int32),
        ("fill_level", ctypes.c_int32),
    ]


class ReceiverLatency(ctypes.Structure):
    _fields_ = [
        ("asked_ms", ctypes.c_double),
        ("held_ms", ctypes.c_double),
        ("held_rate", ctypes.c_double),
        ("raised", ctypes.c_int32),
        ("cut", ctypes.c_int32),
    ]


# Both callbacks use the C calling convention (cdecl on 32-bit x86).
FRAMES_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int32,
                                   ctypes.c_int32, ctypes.c_double, ctypes.POINTER(FrameTimes))
FORMAT_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_double, ctypes.c_int32)


class ReceiverOptions(ctypes.Structure):
    _fields_ = [
        ("struct_bytes", ctypes.c_int32),
        ("pace", ctypes.c_int32),
        ("sample_rate", ctypes.c_double),
        ("channels", ctypes.c_int32),
        ("frames_per_callback", ctypes.c_int32),
        ("show_window", ctypes.c_int32),
        ("latency_ms", ctypes.c_int32),
        ("window_class", ctypes.c_char_p),
        ("window_title", ctypes.c_char_p),
        ("on_frames", FRAMES_CALLBACK),
        ("on_format", FORMAT_CALLBACK),
        ("user", ctypes.c_void_p),
    ]


class Extended80Struct(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_uint8 * 10)]


# name: (result, arguments)
_FUNCTIONS = {
    "SB_InitReceiverOptions": (None, [ctypes.POINTER(ReceiverOptions)]),
    "SB_OpenReceiver": (ctypes.c_int32, [ctypes.POINTER(ReceiverOptions), ctypes.POINTER(ctypes.c_int32)]),
    "SB_CloseReceiver": (ctypes.c_int32, [ctypes.c_int32]),
    "SB_WaitReceiver": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_int32]),
    "SB_GetReceiverStatus": (ctypes.c_int32, [ctypes.c_int32, ctypes.POINTER(ReceiverStatus)]),
    "SB_GetReceiverLatency": (ctypes.c_int32, [ctypes.c_int32, ctypes.POINTER(ReceiverLatency)]),
    "SB_ReceiverErrorText": (ctypes.c_char_p, [ctypes.c_int32]),
    "UTL_Ext80ToDouble": (ctypes.c_double, [Extended80Struct]),
}

_lock = threading.Lock()
_library = None


CARRIED = {"nt": "tolvane.dll"}  # the file name of the library a wheel carries, by os.name
CARRIED_ELSEWHERE = "libtolvane.so.0"


def search(folder, environ, os_name, place, find_library):
    """Where the library is looked for first, or None when nothing is found: `folder` is this
    package's, `place` the _place module's way from it to an installation's library (None
    without one), `find_library` the system's look-up."""
    given = environ.get("TOLVANE_LIBRARY")
    if given:
        return given
    carried = os.path.join(folder, CARRIED.get(os_name, CARRIED_ELSEWHERE))
    if os.path.isfile(carried):
        return carried
    if place is not None:
        return os.path.normpath(os.path.join(folder, place))
    return find_library("tolvane")


def library_path():
    """Where the library is looked for first, or None to ask the system."""
    try:
        from . import _place
        place = _place.LIBRARY
    except ImportError:
        place = None
    return search(os.path.dirname(os.path.abspath(__file__)), os.environ, os.name, place, ctypes.util.find_library)


def library():
    """The loaded library, its functions declared; TolvaneError when it cannot be had."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        path = library_path()
        if not path:
            raise TolvaneError("the shared library libtolvane (tolvane.dll) was not found: install Tolvane, or "
                               "name the file in TOLVANE_LIBRARY")
        try:
            loaded = ctypes.CDLL(path)
        except OSError as reason:
            raise TolvaneError("the shared library %s could not be loaded: %s" % (path, reason)) from None
        for name, (result, arguments) in _FUNCTIONS.items():
            try:
                function = getattr(loaded, name)
            except AttributeError:
                raise TolvaneError("%s has no function %s: not a Tolvane library of this version" % (path, name)) \
                    from None
            function.restype = result
            function.argtypes = arguments
        options = ReceiverOptions()
        loaded.SB_InitReceiverOptions(ctypes.byref(options))
        if options.struct_bytes != ctypes.sizeof(ReceiverOptions):
            raise TolvaneError("%s describes its options in %d bytes where this package has %d: another version"
                               % (path, options.struct_bytes, ctypes.sizeof(ReceiverOptions)))
        _library = loaded
        return _library


def library_version():
    """The loaded library's release ("0.9.0"), or None for a library too old to say it."""
    loaded = library()
    try:
        function = loaded.SB_GetVersion
    except AttributeError:
        return None
    function.restype = ctypes.c_char_p
    function.argtypes = []
    return function().decode("ascii", "replace")


def error_text(code):
    return library().SB_ReceiverErrorText(code).decode("ascii", "replace")
