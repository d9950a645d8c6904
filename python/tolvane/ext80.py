"""Extended80: the ten-byte time stamps of the audio messages, read as seconds.

Bytes 0 to 7 hold the 64-bit significand with its explicit integer bit,
bytes 8 and 9 the 15-bit exponent biased by 16383 with the sign in the top
bit; a stamp counts seconds since 1970-01-01 00:00:00 UTC. The float is the
value rounded once to the nearest double, as the library's UTL_Ext80ToDouble
gives it; the fraction is the value exactly.
"""

import fractions
import math

BYTES = 10
_INTEGER_BIT = 1 << 63


class Extended80:
    """One stamp, from its ten bytes."""

    __slots__ = ("raw",)

    def __init__(self, raw):
        raw = bytes(raw)
        if len(raw) != BYTES:
            raise ValueError("an Extended80 is %d bytes, not %d" % (BYTES, len(raw)))
        self.raw = raw

    def _parts(self):
        """(kind, negative, significand, exponent of its bit 0)."""
        significand = int.from_bytes(self.raw[:8], "little")
        top = int.from_bytes(self.raw[8:], "little")
        negative = bool(top & 0x8000)
        biased = top & 0x7FFF
        if biased == 0x7FFF:
            if not significand & _INTEGER_BIT:
                return "nan", negative, 0, 0  # pseudo-infinity, pseudo-NaN: not numbers to the x87
            return ("inf" if significand == _INTEGER_BIT else "nan"), negative, 0, 0
        if biased == 0:
            # Denormals and pseudo-denormals count at the smallest normal exponent.
            return ("zero" if significand == 0 else "finite"), negative, significand, 1 - 16383 - 63
        if not significand & _INTEGER_BIT:
            return "nan", negative, 0, 0  # unnormal
        return "finite", negative, significand, biased - 16383 - 63

    def is_finite(self):
        return self._parts()[0] in ("zero", "finite")

    def fraction(self):
        """The value exactly; ValueError for an infinity or a NaN."""
        kind, negative, significand, exponent = self._parts()
        if kind not in ("zero", "finite"):
            raise ValueError("the stamp %s is not a finite time" % self.raw.hex())
        value = fractions.Fraction(significand) * fractions.Fraction(2) ** exponent
        return -value if negative else value

    def __float__(self):
        kind, negative, significand, exponent = self._parts()
        sign = -1.0 if negative else 1.0
        if kind == "nan":
            return math.nan
        if kind == "inf":
            return sign * math.inf
        if kind == "zero":
            return sign * 0.0
        try:
            if exponent >= 0:
                value = float(significand << exponent)
            else:
                value = significand / (1 << -exponent)  # int / int rounds once, to nearest even
        except OverflowError:
            value = math.inf
        return sign * value

    @property
    def seconds(self):
        return float(self)

    def __eq__(self, other):
        return isinstance(other, Extended80) and other.raw == self.raw

    def __hash__(self):
        return hash(self.raw)

    def __repr__(self):
        return "Extended80(%r)  # %r s" % (self.raw, float(self))


def seconds(raw):
    """The ten bytes of a stamp as a float of seconds."""
    return float(Extended80(raw))
