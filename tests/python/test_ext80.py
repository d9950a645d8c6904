"""Extended80 read as seconds in Python gives what the library's
UTL_Ext80ToDouble gives, bit for bit, for every kind of encoding; the exact
value is the fraction the ten bytes say."""

import ctypes
import fractions
import math
import random
import struct

import pytest

import tolvane
from tolvane import _native


def encoding(significand, top):
    return significand.to_bytes(8, "little") + top.to_bytes(2, "little")


EDGES = [
    ("zero", encoding(0, 0)),
    ("negative zero", encoding(0, 0x8000)),
    ("one", encoding(1 << 63, 16383)),
    ("minus one and a half", encoding(3 << 62, 0x8000 | 16383)),
    ("a 2024 stamp", bytes([0xd9, 0xce, 0xf7, 0x93, 0xe1, 0xf3, 0xc0, 0xcb, 0x1d, 0x40])),
    ("a denormal", encoding(1, 0)),
    ("a pseudo-denormal", encoding(1 << 63, 0)),
    ("an unnormal", encoding(1 << 62, 16383)),
    ("the largest", encoding((1 << 64) - 1, 0x7FFE)),
    ("beyond any double", encoding(1 << 63, 16383 + 1024)),
    ("just below the doubles", encoding(1 << 63, 16383 - 1075)),
    ("a tie between two subnormals", encoding((1 << 63) | (1 << 10), 16383 - 1060)),
    ("infinity", encoding(1 << 63, 0x7FFF)),
    ("minus infinity", encoding(1 << 63, 0xFFFF)),
    ("a quiet NaN", encoding(3 << 62, 0x7FFF)),
    ("a pseudo-infinity", encoding(0, 0x7FFF)),
    ("a rounding tie to even", encoding((1 << 63) | (1 << 10), 16383)),
    ("a rounding tie up", encoding((1 << 63) | (3 << 10), 16383)),
]


def library_seconds(raw):
    value = _native.Extended80Struct()
    ctypes.memmove(value.bytes, raw, 10)
    return _native.library().UTL_Ext80ToDouble(value)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b)


@pytest.mark.parametrize("what, raw", EDGES, ids=[e[0] for e in EDGES])
def test_an_edge_reads_as_the_library_reads_it(what, raw):
    python, library = float(tolvane.Extended80(raw)), library_seconds(raw)
    assert same(python, library), "%s: %r here, %r in the library" % (what, python, library)


def test_random_encodings_read_as_the_library_reads_them():
    chooser = random.Random(80)
    for _ in range(20000):
        top = chooser.choice([chooser.getrandbits(16), 16383 + chooser.randint(-70, 70), 16383 + 30,
                              16383 - 1074 + chooser.randint(-70, 70)]) & 0xFFFF
        raw = encoding(chooser.getrandbits(64), top)
        assert same(float(tolvane.Extended80(raw)), library_seconds(raw)), raw.hex()


def test_the_fraction_is_exact_and_only_for_finite_stamps():
    assert tolvane.Extended80(encoding(3 << 62, 16383)).fraction() == fractions.Fraction(3, 2)
    assert tolvane.Extended80(encoding(1, 0)).fraction() == fractions.Fraction(1, 2 ** (16382 + 63))
    stamp = tolvane.Extended80(EDGES[4][1])
    assert float(stamp.fraction()) == stamp.seconds == tolvane.seconds(EDGES[4][1])
    for raw in (encoding(1 << 63, 0x7FFF), encoding(1 << 62, 16383), encoding(0, 0x7FFF)):
        assert not tolvane.Extended80(raw).is_finite()
        with pytest.raises(ValueError, match="not a finite time"):
            tolvane.Extended80(raw).fraction()


def test_an_extended80_is_ten_bytes():
    for raw in (b"", b"\0" * 9, b"\0" * 11):
        with pytest.raises(ValueError, match="is 10 bytes"):
            tolvane.Extended80(raw)
    with pytest.raises(TypeError):
        tolvane.Extended80(None)
