// Operations on Extended80 stamps, in software.
//
// The x87 computes these sums and quotients in hardware, but only where the
// compiler's long double is the x87 format and only at the precision set in
// the calling thread's control word (a thread started by CreateThread on
// 32-bit Windows runs at 53 bits). So the stamps are computed here with 32-
// and 64-bit integers alone, giving bit for bit what an x87 gives at 64-bit
// precision with round-to-nearest-even: every input is read exactly and each
// operation's exact result is rounded once to a 64-bit significand.
//
// Representation while computing: a value is unpacked into a sign, an
// unbiased exponent and a 64-bit significand with the integer bit at bit 63,
// so that a finite value is  sig * 2^(exp - 63).  Results that need bits below
// the significand carry a second 64-bit word, `extra`, for the bits below bit
// 0 of `sig`: its top bit is the guard (half an ulp) and every bit under it
// only says "something below" (sticky). Shifting right ORs the bits that fall
// off into bit 0 of `extra` ("jamming"), which keeps the sticky information
// without keeping the bits. Rounding to nearest-even then reads `extra`:
// above 2^63 rounds up, below rounds down, exactly 2^63 is a tie and goes to
// the even significand.
//
// Special values follow the x87:
// - +0 + -0 is +0, -0 + -0 is -0, x - x is +0.
// - An infinity minus itself, 0/0 and any operand in an encoding the x87
//   rejects (a nonzero exponent with the integer bit clear: unnormals,
//   pseudo-infinities, pseudo-NaNs) give the x87's default NaN, "real
//   indefinite": sign set, exponent all ones, significand 0xC000000000000000.
// - A NaN operand gives a quiet NaN with its payload: a signaling NaN is made
//   quiet by setting bit 62; of two NaNs a quiet one wins over a signaling
//   one, else the larger significand wins (on equal significands, the
//   positive one). A double NaN is read with its 52 fraction bits moved to the top
//   of the significand (and quieted), and a NaN stamp read as a double keeps
//   the top 52 fraction bits.
// - Extended denormals and pseudo-denormals (exponent field 0) are read as
//   the x87 reads them, both at the exponent of the smallest normal.
//
// A double offset is converted to extended (exactly) before it is added, as
// loading it into an x87 register does.

#include "utils/extended80.h"

#include <bit>
#include <cstring>

namespace {

constexpr int32_t kBias = 16383;
constexpr int32_t kMaxBiased = 0x7fff;
constexpr uint64_t kIntegerBit = 0x8000000000000000u;
constexpr uint64_t kQuietBit = 0x4000000000000000u;
constexpr uint64_t kHalf = 0x8000000000000000u;  // the guard bit of `extra`

enum Utl_Ext80_Kind { kZero, kFinite, kInfinity, kNaN, kUnsupported };

struct Utl_Ext80_Unpacked {
    Utl_Ext80_Kind kind;
    bool negative;
    int32_t exp;   // unbiased; for kFinite
    uint64_t sig;  // bit 63 set for kFinite; the NaN's significand for kNaN
};

Extended80 utl_ext80__pack(bool negative, int32_t biased, uint64_t sig)
{
    Extended80 out;
    for (int i = 0; i < 8; ++i) {
        out.bytes[i] = static_cast<uint8_t>(sig >> (8 * i));
    }
    const uint32_t top = (negative ? 0x8000u : 0u) | static_cast<uint32_t>(biased);
    out.bytes[8] = static_cast<uint8_t>(top);
    out.bytes[9] = static_cast<uint8_t>(top >> 8);
    return out;
}

Extended80 utl_ext80__default_nan()
{
    return utl_ext80__pack(true, kMaxBiased, kIntegerBit | kQuietBit);
}

Extended80 utl_ext80__infinity(bool negative)
{
    return utl_ext80__pack(negative, kMaxBiased, kIntegerBit);
}

Extended80 utl_ext80__zero(bool negative)
{
    return utl_ext80__pack(negative, 0, 0);
}

Utl_Ext80_Unpacked utl_ext80__unpack(Extended80 value)
{
    uint64_t sig = 0;
    for (int i = 7; i >= 0; --i) {
        sig = (sig << 8) | value.bytes[i];
    }
    const uint32_t top = value.bytes[8] | (static_cast<uint32_t>(value.bytes[9]) << 8);
    const bool negative = (top & 0x8000u) != 0;
    const auto biased = static_cast<int32_t>(top & 0x7fffu);

    if (biased == kMaxBiased) {
        if ((sig & kIntegerBit) == 0) {
            return {kUnsupported, negative, 0, 0};  // pseudo-infinity, pseudo-NaN
        }
        if (sig == kIntegerBit) {
            return {kInfinity, negative, 0, 0};
        }
        return {kNaN, negative, 0, sig};
    }
    if (biased == 0) {
        if (sig == 0) {
            return {kZero, negative, 0, 0};
        }
        // Denormal or pseudo-denormal: both count at the smallest normal
        // exponent, then the significand is normalized.
        const int shift = std::countl_zero(sig);
        return {kFinite, negative, 1 - kBias - shift, sig << shift};
    }
    if ((sig & kIntegerBit) == 0) {
        return {kUnsupported, negative, 0, 0};  // unnormal
    }
    return {kFinite, negative, biased - kBias, sig};
}

// (sig, extra) shifted right by `count`, the bits shifted out jammed into
// bit 0 of `extra`.
void utl_ext80__shift_right_jam(uint64_t &sig, uint64_t &extra, int32_t count)
{
    if (count <= 0) {
        return;
    }
    if (count < 64) {
        const uint64_t lost = extra << (64 - count);
        extra = (sig << (64 - count)) | (extra >> count) | (lost != 0 ? 1u : 0u);
        sig >>= count;
    } else if (count == 64) {
        extra = sig | (extra != 0 ? 1u : 0u);
        sig = 0;
    } else if (count < 128) {
        const uint64_t lost = (sig << (128 - count)) | extra;
        extra = (sig >> (count - 64)) | (lost != 0 ? 1u : 0u);
        sig = 0;
    } else {
        extra = (sig | extra) != 0 ? 1u : 0u;
        sig = 0;
    }
}

// The finite value sig.extra * 2^(exp - 63), sig normalized (bit 63 set),
// rounded once to nearest-even and packed; results below the normal range
// are denormalized first (and rounded there), results above it overflow to
// an infinity.
Extended80 utl_ext80__round_pack(bool negative, int32_t exp, uint64_t sig, uint64_t extra)
{
    int32_t biased = exp + kBias;
    if (biased <= 0) {
        utl_ext80__shift_right_jam(sig, extra, 1 - biased);
        biased = 0;
    }
    const bool round_up = extra > kHalf || (extra == kHalf && (sig & 1u) != 0);
    if (round_up) {
        ++sig;
        if (sig == 0) {  // carried out of bit 63
            sig = kIntegerBit;
            ++biased;
        } else if (biased == 0 && (sig & kIntegerBit) != 0) {
            biased = 1;  // a denormal rounded up to the smallest normal
        }
    }
    if (biased >= kMaxBiased) {
        return utl_ext80__infinity(negative);
    }
    return utl_ext80__pack(negative, biased, sig);
}

Utl_Ext80_Unpacked utl_ext80__unpack_double(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int32_t>((bits >> 52) & 0x7ffu);
    const uint64_t fraction = bits & 0x000fffffffffffffu;

    if (biased == 0x7ff) {
        if (fraction == 0) {
            return {kInfinity, negative, 0, 0};
        }
        return {kNaN, negative, 0, kIntegerBit | kQuietBit | (fraction << 11)};
    }
    if (biased == 0) {
        if (fraction == 0) {
            return {kZero, negative, 0, 0};
        }
        const int shift = std::countl_zero(fraction);
        return {kFinite, negative, -1022 - (shift - 11), fraction << shift};
    }
    return {kFinite, negative, biased - 1023, kIntegerBit | (fraction << 11)};
}

Extended80 utl_ext80__pack_unpacked(const Utl_Ext80_Unpacked &v)
{
    switch (v.kind) {
    case kZero:
        return utl_ext80__zero(v.negative);
    case kFinite:
        return utl_ext80__round_pack(v.negative, v.exp, v.sig, 0);
    case kInfinity:
        return utl_ext80__infinity(v.negative);
    case kNaN:
        return utl_ext80__pack(v.negative, kMaxBiased, v.sig);
    case kUnsupported:
        break;
    }
    return utl_ext80__default_nan();
}

// The NaN that an operation with at least one NaN operand gives.
Extended80 utl_ext80__propagate_nan(const Utl_Ext80_Unpacked &a, const Utl_Ext80_Unpacked &b)
{
    const Utl_Ext80_Unpacked *pick = &a;
    if (a.kind == kNaN && b.kind == kNaN) {
        const bool a_quiet = (a.sig & kQuietBit) != 0;
        const bool b_quiet = (b.sig & kQuietBit) != 0;
        if (a_quiet != b_quiet) {
            pick = a_quiet ? &a : &b;
        } else if (b.sig > a.sig || (b.sig == a.sig && !b.negative)) {
            pick = &b;
        }
    } else if (b.kind == kNaN) {
        pick = &b;
    }
    return utl_ext80__pack(pick->negative, kMaxBiased, pick->sig | kQuietBit);
}

// a + b for operands already unpacked.
Extended80 utl_ext80__add(Utl_Ext80_Unpacked a, Utl_Ext80_Unpacked b)
{
    if (a.kind == kUnsupported || b.kind == kUnsupported) {
        return utl_ext80__default_nan();
    }
    if (a.kind == kNaN || b.kind == kNaN) {
        return utl_ext80__propagate_nan(a, b);
    }
    if (a.kind == kInfinity || b.kind == kInfinity) {
        if (a.kind == kInfinity && b.kind == kInfinity && a.negative != b.negative) {
            return utl_ext80__default_nan();
        }
        return utl_ext80__infinity(a.kind == kInfinity ? a.negative : b.negative);
    }
    if (a.kind == kZero && b.kind == kZero) {
        return utl_ext80__zero(a.negative && b.negative);
    }
    if (b.kind == kZero) {
        return utl_ext80__pack_unpacked(a);
    }
    if (a.kind == kZero) {
        return utl_ext80__pack_unpacked(b);
    }

    // Both finite and nonzero: let a be the one of larger magnitude.
    if (b.exp > a.exp || (b.exp == a.exp && b.sig > a.sig)) {
        const Utl_Ext80_Unpacked t = a;
        a = b;
        b = t;
    }
    uint64_t b_sig = b.sig;
    uint64_t b_extra = 0;
    utl_ext80__shift_right_jam(b_sig, b_extra, a.exp - b.exp);

    if (a.negative == b.negative) {
        uint64_t sig = a.sig + b_sig;
        uint64_t extra = b_extra;
        int32_t exp = a.exp;
        if (sig < a.sig) {  // carry out of bit 63
            utl_ext80__shift_right_jam(sig, extra, 1);
            sig |= kIntegerBit;
            ++exp;
        }
        return utl_ext80__round_pack(a.negative, exp, sig, extra);
    }

    // Different signs: |a| - |b| >= 0, as a 128-bit difference.
    uint64_t extra = 0 - b_extra;
    uint64_t sig = a.sig - b_sig - (b_extra != 0 ? 1u : 0u);
    if (sig == 0 && extra == 0) {
        return utl_ext80__zero(false);
    }
    // Normalize. A shift of more than one happens only when the exponents
    // differ by at most one, and then `extra` holds no sticky bits.
    int32_t exp = a.exp;
    const int shift = sig != 0 ? std::countl_zero(sig) : 64 + std::countl_zero(extra);
    if (shift >= 64) {
        sig = extra << (shift - 64);
        extra = 0;
    } else if (shift > 0) {
        sig = (sig << shift) | (extra >> (64 - shift));
        extra <<= shift;
    }
    exp -= shift;
    return utl_ext80__round_pack(a.negative, exp, sig, extra);
}

Utl_Ext80_Unpacked utl_ext80__negate(Utl_Ext80_Unpacked v)
{
    v.negative = !v.negative;
    return v;
}

Utl_Ext80_Unpacked utl_ext80__unpack_int64(int64_t value)
{
    if (value == 0) {
        return {kZero, false, 0, 0};
    }
    // The magnitude in unsigned arithmetic, so that INT64_MIN is defined.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const int shift = std::countl_zero(magnitude);
    return {kFinite, value < 0, 63 - shift, magnitude << shift};
}

// n / d for unpacked operands, n finite or zero (it comes from an integer).
Extended80 utl_ext80__divide(Utl_Ext80_Unpacked n, Utl_Ext80_Unpacked d)
{
    const bool negative = n.negative != d.negative;
    if (d.kind == kNaN) {
        return utl_ext80__propagate_nan(d, d);
    }
    if (d.kind == kInfinity) {
        return utl_ext80__zero(negative);
    }
    if (d.kind == kZero) {
        return n.kind == kZero ? utl_ext80__default_nan() : utl_ext80__infinity(negative);
    }
    if (n.kind == kZero) {
        return utl_ext80__zero(negative);
    }

    // Long division of the significands, one quotient bit per step: 64 bits
    // for the significand, one more for the guard, the remainder for sticky.
    // The remainder stays below d.sig; doubled it may need a 65th bit, kept
    // in `overflow` (and then it surely exceeds d.sig).
    int32_t exp = n.exp - d.exp;
    uint64_t remainder = n.sig;
    bool overflow = false;
    if (n.sig < d.sig) {
        --exp;
        overflow = (remainder & kIntegerBit) != 0;
        remainder <<= 1;
    }
    uint64_t quotient = 0;
    bool guard = false;
    for (int step = 0; step < 65; ++step) {
        const bool bit = overflow || remainder >= d.sig;
        if (bit) {
            remainder -= d.sig;  // modulo 2^64, exact since the result is below d.sig
        }
        if (step < 64) {
            quotient = (quotient << 1) | (bit ? 1u : 0u);
        } else {
            guard = bit;
        }
        overflow = (remainder & kIntegerBit) != 0;
        remainder <<= 1;
    }
    const uint64_t extra = (guard ? kHalf : 0u) | ((remainder != 0 || overflow) ? 1u : 0u);
    return utl_ext80__round_pack(negative, exp, quotient, extra);
}

}  // namespace

extern "C" {

Extended80 UTL_Ext80FromInt64(int64_t value)
{
    return utl_ext80__pack_unpacked(utl_ext80__unpack_int64(value));
}

Extended80 UTL_Ext80FromDouble(double value)
{
    return utl_ext80__pack_unpacked(utl_ext80__unpack_double(value));
}

double UTL_Ext80ToDouble(Extended80 value)
{
    const Utl_Ext80_Unpacked v = utl_ext80__unpack(value);
    const uint64_t sign = v.negative ? 0x8000000000000000u : 0u;
    uint64_t bits = 0;
    switch (v.kind) {
    case kZero:
        bits = sign;
        break;
    case kInfinity:
        bits = sign | 0x7ff0000000000000u;
        break;
    case kNaN:
        bits = sign | 0x7ff8000000000000u | ((v.sig >> 11) & 0x000fffffffffffffu);
        break;
    case kUnsupported:
        bits = 0xfff8000000000000u;
        break;
    case kFinite: {
        // Keep 53 bits of a normal double, fewer of a subnormal one; the
        // rest decides the rounding.
        const int32_t biased = v.exp + 1023;
        if (biased >= 0x7ff) {
            bits = sign | 0x7ff0000000000000u;
            break;
        }
        uint64_t sig = v.sig;
        uint64_t extra = 0;
        utl_ext80__shift_right_jam(sig, extra, 11 + (biased <= 0 ? 1 - biased : 0));
        const bool round_up = extra > kHalf || (extra == kHalf && (sig & 1u) != 0);
        sig += round_up ? 1u : 0u;
        // sig holds the integer bit at bit 52 for a normal result; adding it
        // to the exponent field less one lets a carry (to 2^53, or from a
        // subnormal to 2^52) step the exponent by itself.
        const uint64_t field = biased > 0 ? static_cast<uint64_t>(biased - 1) : 0u;
        bits = (field << 52) + sig;
        if ((bits >> 52) >= 0x7ff) {
            bits = 0x7ff0000000000000u;
        }
        bits |= sign;
        break;
    }
    }
    double out = 0.0;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

Extended80 UTL_Ext80Quotient(int64_t frames, double rate)
{
    return utl_ext80__divide(utl_ext80__unpack_int64(frames), utl_ext80__unpack_double(rate));
}

Extended80 UTL_Ext80Add(Extended80 a, Extended80 b)
{
    return utl_ext80__add(utl_ext80__unpack(a), utl_ext80__unpack(b));
}

Extended80 UTL_Ext80AddDouble(Extended80 a, double b)
{
    return utl_ext80__add(utl_ext80__unpack(a), utl_ext80__unpack_double(b));
}

Extended80 UTL_Ext80Sub(Extended80 a, Extended80 b)
{
    const Utl_Ext80_Unpacked ua = utl_ext80__unpack(a);
    const Utl_Ext80_Unpacked ub = utl_ext80__unpack(b);
    if (ub.kind == kNaN || ub.kind == kUnsupported || ua.kind == kNaN || ua.kind == kUnsupported) {
        return utl_ext80__add(ua, ub);  // a NaN keeps its sign
    }
    return utl_ext80__add(ua, utl_ext80__negate(ub));
}

Extended80 UTL_Ext80Advance(Extended80 stamp, int64_t frames, double rate)
{
    return UTL_Ext80Add(stamp, UTL_Ext80Quotient(frames, rate));
}

int32_t UTL_Ext80Compare(Extended80 a, Extended80 b)
{
    const Utl_Ext80_Unpacked x = utl_ext80__unpack(a);
    const Utl_Ext80_Unpacked y = utl_ext80__unpack(b);
    if (x.kind == kNaN || x.kind == kUnsupported || y.kind == kNaN || y.kind == kUnsupported) {
        return 2;
    }
    // Order as signed magnitudes: class (zero < finite < infinity), then
    // exponent, then significand.
    const auto magnitude_order = [](const Utl_Ext80_Unpacked &p, const Utl_Ext80_Unpacked &q) -> int32_t {
        if (p.kind != q.kind) {
            return p.kind < q.kind ? -1 : 1;
        }
        if (p.kind != kFinite) {
            return 0;
        }
        if (p.exp != q.exp) {
            return p.exp < q.exp ? -1 : 1;
        }
        if (p.sig != q.sig) {
            return p.sig < q.sig ? -1 : 1;
        }
        return 0;
    };
    if (x.kind == kZero && y.kind == kZero) {
        return 0;
    }
    const bool x_negative = x.kind != kZero && x.negative;
    const bool y_negative = y.kind != kZero && y.negative;
    if (x_negative != y_negative) {
        return x_negative ? -1 : 1;
    }
    const int32_t order = magnitude_order(x, y);
    return x_negative ? -order : order;
}

int32_t UTL_Ext80IsFinite(Extended80 value)
{
    const Utl_Ext80_Kind kind = utl_ext80__unpack(value).kind;
    return kind == kZero || kind == kFinite ? 1 : 0;
}

}  // extern "C"
