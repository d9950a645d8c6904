"""Frames as numpy arrays when numpy is there, else as the standard
library's array('f'), interleaved."""

import array
import math
import sys

try:
    import numpy
except ImportError:  # pragma: no cover - depends on the machine
    numpy = None


def frames_from_bytes(data, channels, little_endian=True):
    """Interleaved 32-bit floats: numpy shape (frames, channels), or a flat array('f')."""
    if numpy is not None:
        dtype = numpy.dtype("<f4" if little_endian else "=f4")
        return numpy.frombuffer(data, dtype=dtype).astype(numpy.float32).reshape(-1, channels)
    out = array.array("f")
    out.frombytes(bytes(data))
    if little_endian and sys.byteorder == "big":
        out.byteswap()
    return out


def frames_from_floats(values, channels):
    """A list of floats, interleaved, in the same form."""
    if numpy is not None:
        return numpy.asarray(values, dtype=numpy.float32).reshape(-1, channels)
    return array.array("f", values)


def frame_count(frames, channels):
    if numpy is not None and isinstance(frames, numpy.ndarray):
        return int(frames.shape[0])
    return len(frames) // channels


def rms(frames, channels):
    """The root mean square of each channel; 0.0 for no frames."""
    if numpy is not None and isinstance(frames, numpy.ndarray):
        if frames.shape[0] == 0:
            return [0.0] * channels
        return [float(v) for v in numpy.sqrt(numpy.mean(numpy.square(frames.astype(numpy.float64)), axis=0))]
    count = len(frames) // channels
    if count == 0:
        return [0.0] * channels
    return [math.sqrt(math.fsum(x * x for x in frames[c::channels]) / count) for c in range(channels)]


def channel(frames, channels, index):
    """One channel's samples."""
    if numpy is not None and isinstance(frames, numpy.ndarray):
        return frames[:, index]
    return frames[index::channels]
