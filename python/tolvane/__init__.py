"""Tolvane in Python: a receiving application in a few lines, and readers of
what the programs write.

    import tolvane
    with tolvane.Receiver() as receiver:        # the window class "TQuenrith"
        for block in receiver.blocks(seconds=5):
            print(block.frame_count, block.rms(), block.frame_time)

The receiver runs in the shared library (libtolvane.so.MAJOR, tolvane.dll),
loaded with ctypes; nothing is compiled for Python. Frames come as numpy
arrays when numpy is there, else as arrays of the standard library.

    tolvane.read_report(path)    the receiver's /report= figures
    tolvane.read_wav(path)       a /wav= take
    tolvane.iter_capture(path)   the records of a /capture= file, one by one
    tolvane.read_capture(path)   the same as a list
    tolvane.Extended80(raw)      a ten-byte stamp; float() of it in seconds
    tolvane.__version__          the package's release
    tolvane.library_version()    the release of the shared library it loads (None when too
                                 old to say)
"""

from ._native import library_version
from ._version import VERSION as __version__
from .errors import FormatError, TolvaneError
from .ext80 import Extended80, seconds
from .files import CaptureRecord, Message, Report, Take, decode_message, iter_capture, read_capture, read_report, \
    read_wav
from .receiver import Block, Latency, Receiver, Status

__all__ = ["Block", "CaptureRecord", "Extended80", "FormatError", "Latency", "Message", "Receiver", "Report", "Status",
           "Take", "TolvaneError", "decode_message", "iter_capture", "read_capture", "read_report", "read_wav", "seconds",
           "library_version"]
