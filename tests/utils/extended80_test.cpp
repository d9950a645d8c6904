// The stamp operations, in software: exact cases with their bytes, on every
// build; and, where there is an x87, a sweep of random and edge operands with
// the x87 itself (at 64-bit precision, round to nearest) as the reference, on
// the main thread and on a thread of its own.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/os_thread.h"
#include "tests/support/stamps.h"
#include "utils/extended80.h"

#if (defined(__i386__) || defined(__x86_64__)) && defined(__GNUC__)
// The reference functions need both an x87 and GNU inline assembly. Without them the sweep is left
// out and the exact cases carry the test.
#define EXT80_TEST_HAVE_X87 1
#else
#define EXT80_TEST_HAVE_X87 0
#endif

// Plain long double arithmetic is the x87's only where long double is its
// 80-bit format (not with -mlong-double-64).
#if EXT80_TEST_HAVE_X87 && LDBL_MANT_DIG == 64
#define EXT80_TEST_X87_LONG_DOUBLE 1
#else
// This drops just the plain long double sum and its check. The reference functions are pure
// assembly on ten-byte operands and work at any width of long double.
#define EXT80_TEST_X87_LONG_DOUBLE 0
#endif

// The ld64 preset says what width it gave long double; nothing here uses it,
// but the build must really be the one it claims to be.
#ifdef TOLVANE_EXPECT_LDBL_MANT_DIG
static_assert(LDBL_MANT_DIG == TOLVANE_EXPECT_LDBL_MANT_DIG, "long double is not the width the preset asks for");
#endif

namespace {

using Bytes = uint8_t[EXTENDED80_BYTES];

// Builds a stamp from its sign and exponent word and its significand, lowest byte first. Unlike a
// double, the format stores the leading 1 as bit 63, and the exponent bias is 16383: Ext(0x3fff,
// 0x8000000000000000) is 1.0. Nothing is normalised, so invalid encodings can be built as well.
Extended80 Ext(uint16_t sign_exponent, uint64_t significand)
{
    Extended80 out;
    for (int i = 0; i < 8; ++i) {
        out.bytes[i] = static_cast<uint8_t>(significand >> (8 * i));
    }
    out.bytes[8] = static_cast<uint8_t>(sign_exponent);
    out.bytes[9] = static_cast<uint8_t>(sign_exponent >> 8);
    return out;
}

// Only the checks against the x87 read these.
[[maybe_unused]] uint64_t Significand(Extended80 value)
{
    uint64_t sig = 0;
    std::memcpy(&sig, value.bytes, sizeof sig);  // both targets are little-endian
    return sig;
}

// Bit 15 is the sign and the lower 15 bits are the biased exponent; -2 gives 0xc000.
[[maybe_unused]] uint16_t SignExponent(Extended80 value)
{
    return static_cast<uint16_t>(value.bytes[8] | (value.bytes[9] << 8));
}

// Bits are compared in place of values because == treats +0 and -0 as equal and a NaN as different
// from itself.
uint64_t DoubleBits(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double DoubleFromBits(uint64_t bits)
{
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const Extended80 kOne = Ext(0x3fff, 0x8000000000000000u);
// The quiet NaN with its sign set and no payload, which the x87 produces for an invalid operation
// when exceptions are masked.
const Extended80 kDefaultNaN = Ext(0xffff, 0xc000000000000000u);

// ---------------------------------------------------------------------------
// Exact cases: each result as the ten bytes the x87 gives.

struct ExactCase {
    const char *what;
    // Already computed when the table is built, so the loop below does nothing but compare.
    Extended80 result;
    Bytes expected;
};

TEST(Extended80, ExactCasesGiveTheirBytes)
{
    const Extended80 stamp_2024 = StampBytes(kStamp2024Bytes);
    // Adding one last place to this value overflows the significand, so the result has to move up
    // one exponent.
    const Extended80 all_ones_one = Ext(0x3fff, 0xffffffffffffffffu);  // 2 - 2^-63
    const Extended80 one_ulp_up = Ext(0x3fff, 0x8000000000000001u);    // 1 + 2^-63
    // Two rows by hand: INT64_MAX has 63 one bits, so it moves up one place to end in fe, with
    // exponent 62 + 16383 = 0x403d. The smallest subnormal double is 2^-1074, which is a normal
    // number here with exponent 16383 - 1074 = 0x3bcd. For the ties, the last place of 1 is 2^-63,
    // so 2^-64 is exactly half of it and the even neighbour wins.
    const ExactCase cases[] = {
        {"1", UTL_Ext80FromInt64(1), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}},
        {"-2", UTL_Ext80FromInt64(-2), {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xc0}},
        {"0", UTL_Ext80FromInt64(0), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"INT64_MIN", UTL_Ext80FromInt64(INT64_MIN), {0, 0, 0, 0, 0, 0, 0, 0x80, 0x3e, 0xc0}},
        {"INT64_MAX", UTL_Ext80FromInt64(INT64_MAX),
         {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3d, 0x40}},
        {"-0.0", UTL_Ext80FromDouble(-0.0), {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80}},
        {"smallest subnormal double", UTL_Ext80FromDouble(DoubleFromBits(1)),
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xcd, 0x3b}},
        {"largest subnormal double", UTL_Ext80FromDouble(DoubleFromBits(0x000fffffffffffffu)),
         {0, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x3c}},
        {"-inf", UTL_Ext80FromDouble(-HUGE_VAL), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0xff}},
        {"signaling double NaN is read quiet", UTL_Ext80FromDouble(DoubleFromBits(0x7ff0000000000123u)),
         {0, 0x18, 0x09, 0, 0, 0, 0, 0xc0, 0xff, 0x7f}},
        {"1 + 2^-63", UTL_Ext80AddDouble(kOne, 0x1p-63), {1, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}},
        {"1 + 2^-64: a tie, to even", UTL_Ext80AddDouble(kOne, 0x1p-64), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}},
        {"1 + 2^-63 + 2^-64: a tie, up to even", UTL_Ext80AddDouble(one_ulp_up, 0x1p-64),
         {2, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}},
        {"1 + 2^-64 + 2^-120: above the tie", UTL_Ext80Add(kOne, UTL_Ext80AddDouble(UTL_Ext80FromDouble(0x1p-64), 0x1p-120)),
         {1, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}},
        {"carry out of the significand", UTL_Ext80AddDouble(all_ones_one, 0x1p-63),
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x40}},
        {"1 - 2^-64 needs the bit below the significand", UTL_Ext80AddDouble(kOne, -0x1p-64),
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x3f}},
        {"x - x is +0", UTL_Ext80Sub(stamp_2024, stamp_2024), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"-0 + -0 is -0", UTL_Ext80AddDouble(UTL_Ext80FromDouble(-0.0), -0.0), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"-0 - +0 is -0", UTL_Ext80Sub(UTL_Ext80FromDouble(-0.0), UTL_Ext80FromInt64(0)),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"+inf - +inf is the default NaN", UTL_Ext80Sub(UTL_Ext80FromDouble(HUGE_VAL), UTL_Ext80FromDouble(HUGE_VAL)),
         {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0xff}},
        {"1/3", UTL_Ext80Quotient(1, 3.0), {0xab, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xfd, 0x3f}},
        {"INT64_MAX / 3", UTL_Ext80Quotient(INT64_MAX, 3.0),
         {0xa9, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0x3c, 0x40}},
        {"8192 / 22050", UTL_Ext80Quotient(8192, 22050.0),
         {0xe7, 0xb6, 0x8b, 0x8f, 0x3a, 0xc6, 0x37, 0xbe, 0xfd, 0x3f}},
        {"0 / 0 is the default NaN", UTL_Ext80Quotient(0, 0.0), {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0xff}},
        {"1 / -0 is -inf", UTL_Ext80Quotient(1, -0.0), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0xff}},
        {"-5 / +inf is -0", UTL_Ext80Quotient(-5, HUGE_VAL), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"2024-02-29 12:34:56.789 advanced by 8192 / 22050", UTL_Ext80Advance(stamp_2024, 8192, 22050.0),
         {0x14, 0x95, 0x2f, 0x52, 0xe2, 0xf3, 0xc0, 0xcb, 0x1d, 0x40}},
        {"2024-02-29 12:34:56.789 advanced by 16384 / 22050", UTL_Ext80Advance(stamp_2024, 16384, 22050.0),
         {0x4e, 0x5b, 0x67, 0x10, 0xe3, 0xf3, 0xc0, 0xcb, 0x1d, 0x40}},
        {"2^31 s plus a fraction that a double cannot hold there",
         UTL_Ext80AddDouble(UTL_Ext80FromInt64(2011616709), 0x1.67452301p-1),
         {0x01, 0x23, 0x45, 0x67, 0x8b, 0xab, 0xcd, 0xef, 0x1d, 0x40}},
        {"an unnormal operand gives the default NaN", UTL_Ext80Add(Ext(0x3fff, 0x4000000000000000u), kOne),
         {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0xff}},
        {"a NaN keeps its payload and sign", UTL_Ext80AddDouble(Ext(0xffff, 0xc000000000abcdefu), 1.0),
         {0xef, 0xcd, 0xab, 0, 0, 0, 0, 0xc0, 0xff, 0xff}},
        {"a pseudo-denormal counts at the smallest exponent", UTL_Ext80Add(Ext(0x0000, 0x8000000000000000u), Ext(0x0000, 0)),
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x00}},
    };
    for (const ExactCase &c : cases) {
        EXPECT_EQ(StampHex(StampBytes(c.expected)), StampHex(c.result)) << c.what;
    }
}

TEST(Extended80, ReadAsDoubleRoundsOnceToNearestEven)
{
    struct Case {
        const char *what;
        Extended80 value;
        uint64_t expected_bits;
    };
    // A double keeps 53 of the 64 significand bits, so the lowest 11 decide the rounding and 0x400
    // is the halfway mark. 0x400 above 1 falls back to 1, 0x401 goes up one step, and 0xc00, one
    // and a half steps, goes to the even second step. Below the normal range fewer bits are kept,
    // and rounding first to 53 bits and then again would give wrong results there.
    const Case cases[] = {
        {"1", kOne, 0x3ff0000000000000u},
        {"1 + 2^-53: a tie, to even", Ext(0x3fff, 0x8000000000000400u), 0x3ff0000000000000u},
        {"1 + 3 * 2^-53: a tie, up to even", Ext(0x3fff, 0x8000000000000c00u), 0x3ff0000000000002u},
        {"just above the tie", Ext(0x3fff, 0x8000000000000401u), 0x3ff0000000000001u},
        {"all ones: carries to 2", Ext(0x3fff, 0xffffffffffffffffu), 0x4000000000000000u},
        {"the stamp of 2024-02-29 12:34:56.789", StampBytes(kStamp2024Bytes), DoubleBits(1709210096.789)},
        {"above the largest double", Ext(0x43fe, 0xfffffffffffffc00u), 0x7ff0000000000000u},
        {"the largest double", Ext(0x43fe, 0xfffffffffffff800u), 0x7fefffffffffffffu},
        {"half the smallest subnormal: a tie, to 0", Ext(0x3bcc, 0x8000000000000000u), 0u},
        {"just above half the smallest subnormal", Ext(0xbbcc, 0x8000000000000001u), 0x8000000000000001u},
        {"a quarter of the smallest subnormal", Ext(0x3bcb, 0xffffffffffffffffu), 0u},
        {"a subnormal rounding up to the smallest normal", Ext(0x3c00, 0xffffffffffffffffu), 0x0010000000000000u},
        {"an extended denormal", Ext(0x8000, 1), 0x8000000000000000u},
        {"-inf", Ext(0xffff, 0x8000000000000000u), 0xfff0000000000000u},
        {"a signaling NaN is stored quiet, payload cut", Ext(0x7fff, 0x8000000000000fffu), 0x7ff8000000000001u},
        {"a pseudo-NaN is the default NaN", Ext(0x7fff, 0x0000000000000001u), 0xfff8000000000000u},
    };
    for (const Case &c : cases) {
        // The bits also pin down the sign of zero and the NaN payload.
        EXPECT_EQ(c.expected_bits, DoubleBits(UTL_Ext80ToDouble(c.value))) << c.what;
    }
}

TEST(Extended80, ComparisonOrdersValuesAndLeavesNaNUnordered)
{
    const Extended80 stamp = StampBytes(kStamp2024Bytes);
    const Extended80 next = UTL_Ext80AddDouble(stamp, 0x1p-32);  // one ulp on
    // The two differ by 2^-32, while doubles of this size are 2^-22 apart. Both round to the same
    // double, so a comparison by way of double would call them equal.
    EXPECT_EQ(-1, UTL_Ext80Compare(stamp, next));
    EXPECT_EQ(1, UTL_Ext80Compare(next, stamp));
    EXPECT_EQ(0, UTL_Ext80Compare(stamp, stamp));
    // Zeros compare equal whatever their sign, although their bytes differ.
    EXPECT_EQ(0, UTL_Ext80Compare(UTL_Ext80FromDouble(-0.0), UTL_Ext80FromInt64(0)));
    EXPECT_EQ(-1, UTL_Ext80Compare(UTL_Ext80FromInt64(-3), UTL_Ext80FromInt64(-2)));
    EXPECT_EQ(1, UTL_Ext80Compare(UTL_Ext80FromDouble(DoubleFromBits(1)), UTL_Ext80FromDouble(-0.0)));
    EXPECT_EQ(-1, UTL_Ext80Compare(UTL_Ext80FromDouble(-HUGE_VAL), UTL_Ext80FromInt64(INT64_MIN)));
    // The answer 2 means unordered, and a NaN is unordered even against itself. Callers that test
    // for a result above 0 have to rule it out first.
    EXPECT_EQ(2, UTL_Ext80Compare(kDefaultNaN, kDefaultNaN));
    EXPECT_EQ(2, UTL_Ext80Compare(stamp, Ext(0x3fff, 0x4000000000000000u)));  // unnormal

    EXPECT_EQ(1, UTL_Ext80IsFinite(stamp));
    EXPECT_EQ(1, UTL_Ext80IsFinite(Ext(0x0000, 1)));  // denormal
    EXPECT_EQ(0, UTL_Ext80IsFinite(UTL_Ext80FromDouble(HUGE_VAL)));
    EXPECT_EQ(0, UTL_Ext80IsFinite(kDefaultNaN));
    // A nonzero exponent with bit 63 clear is an encoding the x87 rejects, so it does not count as
    // finite. With exponent 0, as in the denormal above, the clear bit is valid.
    EXPECT_EQ(0, UTL_Ext80IsFinite(Ext(0x4000, 0x1234)));  // unnormal
}

// ---------------------------------------------------------------------------
// On every thread: a sum that needs all 64 significand bits. A thread whose
// x87 runs at 53-bit precision (one started by CreateThread on 32-bit
// Windows) would round long double arithmetic to 00 20 45 67 ...
//
// Three threads: the main one, a std::thread, and one made by the operating
// system's own call, which no language runtime has set up.

struct ThreadSums {
    Extended80 ours;
    Extended80 advanced;
    Extended80 plain;  // the same sum in the compiler's long double, where that is the x87's
    // Bits 8 and 9 hold the precision setting. The field stays 0 in builds without an x87.
    uint16_t control_word;
};

#if EXT80_TEST_HAVE_X87
uint16_t X87ControlWord()
{
    // The store reads the calling thread's own setting, since each thread has its own x87 state;
    // it must therefore run on the thread under test.
    uint16_t cw = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}
#endif

ThreadSums SumsOnThisThread()
{
    // Zeroing first gives defined values to the fields that some builds do not fill in.
    ThreadSums sums{};
    // The whole part takes 31 bits and the fraction 33, so the sum fills all 64 bits exactly: ef
    // cd ab 8b 67 45 23 01 from the top. Any lower precision changes the last bytes.
    sums.ours = UTL_Ext80AddDouble(UTL_Ext80FromInt64(2011616709), 0x1.67452301p-1);
    sums.advanced = UTL_Ext80Advance(StampBytes(kStamp2024Bytes), 8192, 22050.0);
#if EXT80_TEST_X87_LONG_DOUBLE
    // Without volatile the compiler could compute the sum while compiling, and the thread's
    // precision setting would have no influence on it.
    volatile long double whole = 2011616709.0L;
    volatile long double fraction = 0x1.67452301p-1;
    const long double sum = whole + fraction;
    // Ten bytes are copied because the rest of a long double object is padding with no defined
    // content.
    std::memcpy(sums.plain.bytes, &sum, EXTENDED80_BYTES);
#endif
#if EXT80_TEST_HAVE_X87
    sums.control_word = X87ControlWord();
#endif
    return sums;
}

TEST(Extended80, SumsKeepSixtyFourBitsOnEveryThread)
{
    const Bytes expected = {0x01, 0x23, 0x45, 0x67, 0x8b, 0xab, 0xcd, 0xef, 0x1d, 0x40};
    const Bytes advanced = {0x14, 0x95, 0x2f, 0x52, 0xe2, 0xf3, 0xc0, 0xcb, 0x1d, 0x40};
    struct Where {
        const char *name;
        ThreadSums sums;
    };
    // The main thread's sums are taken while the array is being initialised. The other two entries
    // are filled in place by their threads, so the array has to outlive both.
    Where threads[3] = {{"main thread", SumsOnThisThread()}, {"std::thread", {}}, {"OS thread", {}}};
    std::thread other([&] { threads[1].sums = SumsOnThisThread(); });
    // The join makes the other thread's writes visible here before the loop reads them.
    other.join();
    // A lambda without captures converts to a plain function pointer, so the destination travels
    // through the untyped argument. The entry is read right afterwards, which relies on the call
    // returning after the thread's work is done.
    RunOnOsThread([](void *out) { *static_cast<ThreadSums *>(out) = SumsOnThisThread(); }, &threads[2].sums);
    for (const Where &thread : threads) {
        const char *where = thread.name;
        const ThreadSums *sums = &thread.sums;
        EXPECT_EQ(StampHex(StampBytes(expected)), StampHex(sums->ours)) << where;
        EXPECT_EQ(StampHex(StampBytes(advanced)), StampHex(sums->advanced)) << where;
#if EXT80_TEST_X87_LONG_DOUBLE
        // Plain long double arithmetic gets it right only where the thread's
        // precision control says 64 bits; ours does on every thread.
        const bool sixty_four_bits = (sums->control_word & 0x0300) == 0x0300;
        // This holds in both directions: at 64-bit precision the plain sum must match, and at a
        // lower setting it must not. The second half proves that the chosen operands really expose
        // a reduced precision.
        EXPECT_EQ(sixty_four_bits, SameStamp(StampBytes(expected), sums->plain))
            << where << ": control word " << std::hex << sums->control_word << ", plain long double gave "
            << StampHex(sums->plain);
        std::printf("%s: x87 control word %04X, plain long double sum %s, ours %s\n", where, sums->control_word,
                    StampHex(sums->plain).c_str(), StampHex(sums->ours).c_str());
#endif
    }
}

// ---------------------------------------------------------------------------
// The x87 as reference: each operation in inline assembly between a load of
// the control word 0x037F (64-bit precision, round to nearest, exceptions
// masked) and the restore of the caller's, so that the thread's own setting
// plays no part.

#if EXT80_TEST_HAVE_X87

constexpr uint16_t kX87Extended = 0x037f;

// The pattern of all the conversions and arithmetic below: save the control word, load the fixed
// one, work, restore. Operands and result pass through memory, and every value pushed is popped
// again, because a leftover would use up one of the eight x87 registers. A 64-bit integer fits the
// significand, so this conversion is exact.
Extended80 RefFromInt64(int64_t value)
{
    Extended80 r;
    uint16_t saved;
    __asm__ __volatile__("fnstcw %[saved]\n\tfldcw %[cw]\n\t"
                         "fildll %[v]\n\tfstpt %[r]\n\t"
                         "fldcw %[saved]"
                         : [r] "=m"(r), [saved] "=m"(saved)
                         : [v] "m"(value), [cw] "m"(kX87Extended)
                         : "st");
    return r;
}

Extended80 RefFromDouble(double value)
{
    Extended80 r;
    uint16_t saved;
    // Every double is exactly representable in the wider format. The load still changes one kind
    // of input: a signaling NaN comes out quiet with its payload kept.
    __asm__ __volatile__("fnstcw %[saved]\n\tfldcw %[cw]\n\t"
                         "fldl %[v]\n\tfstpt %[r]\n\t"
                         "fldcw %[saved]"
                         : [r] "=m"(r), [saved] "=m"(saved)
                         : [v] "m"(value), [cw] "m"(kX87Extended)
                         : "st");
    return r;
}

double RefToDouble(Extended80 value)
{
    double r;
    uint16_t saved;
    // The load of ten bytes is exact and the rounding to 53 bits happens once, in the final store.
    // That makes it the reference for the single rounding asked of UTL_Ext80ToDouble.
    __asm__ __volatile__("fnstcw %[saved]\n\tfldcw %[cw]\n\t"
                         "fldt %[v]\n\tfstpl %[r]\n\t"
                         "fldcw %[saved]"
                         : [r] "=m"(r), [saved] "=m"(saved)
                         : [v] "m"(value), [cw] "m"(kX87Extended)
                         : "st");
    return r;
}

Extended80 RefQuotient(int64_t frames, double rate)
{
    Extended80 r;
    uint16_t saved;
    // The integer is loaded exactly and the double divisor is read exactly from memory, so the
    // division is the single rounding step.
    __asm__ __volatile__("fnstcw %[saved]\n\tfldcw %[cw]\n\t"
                         "fildll %[f]\n\tfdivl %[d]\n\tfstpt %[r]\n\t"
                         "fldcw %[saved]"
                         : [r] "=m"(r), [saved] "=m"(saved)
                         : [f] "m"(frames), [d] "m"(rate), [cw] "m"(kX87Extended)
                         : "st");
    return r;
}

// a + b and a - b with a in st(0), b in st(1).
Extended80 RefAdd(Extended80 a, Extended80 b)
{
    Extended80 r;
    uint16_t saved;
    __asm__ __volatile__("fnstcw %[saved]\n\tfldcw %[cw]\n\t"
                         "fldt %[b]\n\tfldt %[a]\n\tfadd %%st(1), %%st\n\tfstpt %[r]\n\tfstp %%st(0)\n\t"
                         "fldcw %[saved]"
                         : [r] "=m"(r), [saved] "=m"(saved)
                         : [a] "m"(a), [b] "m"(b), [cw] "m"(kX87Extended)
                         : "st", "st(1)");
    return r;
}

// Loading b first leaves a on top, and the subtraction then computes top minus second, a - b. With
// the loads exchanged the sign would be wrong. The last pop removes b.
Extended80 RefSub(Extended80 a, Extended80 b)
{
    Extended80 r;
    uint16_t saved;
    __asm__ __volatile__("fnstcw %[saved]\n\tfldcw %[cw]\n\t"
                         "fldt %[b]\n\tfldt %[a]\n\tfsub %%st(1), %%st\n\tfstpt %[r]\n\tfstp %%st(0)\n\t"
                         "fldcw %[saved]"
                         : [r] "=m"(r), [saved] "=m"(saved)
                         : [a] "m"(a), [b] "m"(b), [cw] "m"(kX87Extended)
                         : "st", "st(1)");
    return r;
}

// The double is loaded (read exactly, a signaling NaN made quiet), then added.
Extended80 RefAddDouble(Extended80 a, double b)
{
    Extended80 r;
    uint16_t saved;
    __asm__ __volatile__("fnstcw %[saved]\n\tfldcw %[cw]\n\t"
                         "fldl %[b]\n\tfldt %[a]\n\tfadd %%st(1), %%st\n\tfstpt %[r]\n\tfstp %%st(0)\n\t"
                         "fldcw %[saved]"
                         : [r] "=m"(r), [saved] "=m"(saved)
                         : [a] "m"(a), [b] "m"(b), [cw] "m"(kX87Extended)
                         : "st", "st(1)");
    return r;
}

// Two roundings take place: the quotient is rounded to 64 bits in its register, and the sum with
// the stamp is rounded again. Software that kept extra quotient bits for the addition could differ
// from this in the last place.
Extended80 RefAdvance(Extended80 stamp, int64_t frames, double rate)
{
    Extended80 r;
    uint16_t saved;
    __asm__ __volatile__("fnstcw %[saved]\n\tfldcw %[cw]\n\t"
                         "fildll %[f]\n\tfdivl %[d]\n\tfldt %[s]\n\tfadd %%st(1), %%st\n\tfstpt %[r]\n\t"
                         "fstp %%st(0)\n\t"
                         "fldcw %[saved]"
                         : [r] "=m"(r), [saved] "=m"(saved)
                         : [s] "m"(stamp), [f] "m"(frames), [d] "m"(rate), [cw] "m"(kX87Extended)
                         : "st", "st(1)");
    return r;
}

// Needs no control word, since a comparison does not round. The instruction compares a, on top,
// with b and pops both, and the outcome is read from the status word.
int32_t RefCompare(Extended80 a, Extended80 b)
{
    uint16_t status;
    __asm__ __volatile__("fldt %[b]\n\tfldt %[a]\n\tfucompp\n\tfnstsw %%ax"
                         : "=a"(status)
                         : [a] "m"(a), [b] "m"(b)
                         : "st", "st(1)");
    // C3 (bit 14), C2 (bit 10), C0 (bit 8): 000 above, 001 below, 100 equal, 111 unordered.
    const unsigned flags = status & 0x4500u;
    // All three flags set means unordered. This value includes the bit that stands for equal, so
    // the tests compare the whole pattern and not single bits.
    if (flags == 0x4500u) {
        return 2;
    }
    if (flags == 0x4000u) {
        return 0;
    }
    // Two patterns are left: C0 alone for below, and no flag for above.
    return flags == 0x0100u ? -1 : 1;
}

// Lets the x87 classify the value without computing with it, then packs the scattered flags C3, C2
// and C0 into one number from 0 to 7.
int32_t RefIsFinite(Extended80 value)
{
    uint16_t status;
    __asm__ __volatile__("fldt %[v]\n\tfxam\n\tfnstsw %%ax\n\tfstp %%st(0)" : "=a"(status) : [v] "m"(value) : "st");
    // C3 C2 C0: 010 normal, 100 zero, 110 denormal are numbers.
    const unsigned c = ((status >> 14) & 1u) << 2 | ((status >> 10) & 1u) << 1 | ((status >> 8) & 1u);
    // Normal is 2, zero 4 and denormal 6. Infinity sets C2 and C0 and gives 3, a NaN gives 1, and
    // an unsupported encoding gives 0; these three are not finite.
    return c == 2 || c == 4 || c == 6 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Operands: random ones of several kinds, and edges chosen around the values
// that stamps take and the places where rounding is decided.

class Operands {
public:
    // All operands come from this one generator, so the same seed repeats the same sweep in the
    // same build. Adding or removing a draw anywhere shifts every operand after it.
    explicit Operands(uint64_t seed) : rng_(seed) {}

    uint64_t Bits() { return rng_(); }
    // Gives 0 to n - 1; n must not be 0. The slight unevenness of the remainder does not matter
    // for picking cases.
    uint64_t Below(uint64_t n) { return rng_() % n; }

    Extended80 Stamp()
    {
        const bool negative = Below(4) == 0;
        const uint16_t sign = negative ? 0x8000 : 0;
        // Values 6 to 9 fall through to the default, so four draws in ten look like real stamps.
        switch (Below(10)) {
        case 0:  // any ten bytes, unsupported encodings included
            return Ext(static_cast<uint16_t>(Bits()), Bits());
        case 1:  // anywhere in the range
            // Biased exponents 1 to 0x7ffe leave out the two reserved ones, and setting bit 63
            // makes every result a valid normal number.
            return Ext(static_cast<uint16_t>(sign | (1 + Below(0x7ffe))), Bits() | 0x8000000000000000u);
        case 2:  // near 0
            // Exponents -80 to -1, so magnitudes from 2^-80 up to just below 1.
            return Ext(static_cast<uint16_t>(sign | (16383 - 80 + Below(80))), Bits() | 0x8000000000000000u);
        case 3:  // significands that carry
            // The upper 52 bits are all ones and the lower 12 vary, so a small addition ripples
            // through the whole significand.
            return Ext(static_cast<uint16_t>(sign | (16383 + Below(40))), ~Below(4096));
        case 4:  // extended denormals and pseudo-denormals
            // The shift of 0 to 63 spreads the leading bit over all positions. Without a shift bit
            // 63 can stay set, which with exponent 0 makes a pseudo-denormal.
            return Ext(sign, Bits() >> Below(64));
        case 5:
            return UTL_Ext80FromDouble(Double());
        default:  // stamps: seconds since 1970, near and beyond 2^31 s
            // Exponents 28 to 32 cover 2^28 up to just below 2^33 seconds, on both sides of the
            // 32-bit limits.
            return Ext(static_cast<uint16_t>(sign | (16383 + 28 + Below(5))), Bits() | 0x8000000000000000u);
        }
    }

    // A second operand, most of the time related to the first.
    Extended80 Partner(Extended80 a)
    {
        const uint16_t se = SignExponent(a);
        const uint16_t exponent = se & 0x7fff;
        const uint16_t flip = Below(2) != 0 ? 0x8000 : 0;
        // Gives the sign and exponent word of a value k powers of two below a, with the sign
        // turned over in half of the draws. For a = 1 and k = 64 it is 0x3fbf, or 2^-64. An
        // exponent that would drop below 0 is held at 0.
        const auto shifted = [&](int k) {
            const int e = exponent - k;
            return static_cast<uint16_t>(((se & 0x8000) ^ flip) | (e > 0 ? e : 0));
        };
        switch (Below(8)) {
        case 0:  // exponents apart by up to 140, sometimes far more
            return Ext(shifted(Below(4) == 0 ? static_cast<int>(Below(20000)) : static_cast<int>(Below(141))),
                       Bits() | 0x8000000000000000u);
        case 1:  // the same magnitude, or a few ulps off: cancellation
            // With the opposite sign and a significand within 2 of a's, the sum cancels nearly all
            // bits, or exactly all of them. Stepping below 0x8000000000000000 clears bit 63 and
            // yields an unsupported encoding, which is a useful operand too.
            return Ext(static_cast<uint16_t>(se ^ 0x8000), Significand(a) + Below(5) - 2);
        case 2:  // a half ulp of a, or near it: ties
            // The last place of a is 63 powers of two below its exponent, so 64 below is half of
            // it. Up to 2 more in the low bits moves the operand just past the tie.
            return Ext(shifted(64), 0x8000000000000000u + (Below(2) != 0 ? Below(3) : 0));
        case 3:  // just below a's last bit, with a sticky bit far down
            // Distances of 65 to 67 are a quarter to a sixteenth of a's last place. The optional
            // lowest bit lies 63 places further down and can affect the result solely as a sticky
            // bit.
            return Ext(shifted(65 + static_cast<int>(Below(3))), 0x8000000000000000u | Below(2));
        default:
            return Stamp();
        }
    }

    double Double()
    {
        switch (Below(9)) {
        case 0:
            return DoubleFromBits(Bits());  // any bits: NaNs, infinities, subnormals
        case 1:
            return DoubleFromBits((Bits() & 0x800fffffffffffffu) >> Below(52));  // subnormal
        case 2:  // an offset of a read time: whole frames over a rate, either sign
            // The cast comes before the subtraction because unsigned arithmetic would wrap instead
            // of going negative.
            return static_cast<double>(static_cast<int64_t>(Below(40000)) - 20000) / Rate();
        case 3:
            // The integer is first rounded to a double's 53 bits, then scaled without further
            // loss, which gives magnitudes up to 2^23 with long fractions.
            return static_cast<double>(static_cast<int64_t>(Bits())) * 0x1p-40;
        case 4:  // a time of day, as the calendar adds it
            return static_cast<double>(Below(60000)) * 0.001;
        case 5:
            return -DoubleFromBits(0x3c00000000000000u + Below(0x0400000000000000u));  // tiny to near 1
        default:
            // Clearing bit 62 keeps the magnitude below 2 and excludes infinities and NaNs. The
            // factor then brings the value under 2^-499, far below the last place of any ordinary
            // stamp.
            return DoubleFromBits(Bits() & 0xbfffffffffffffffu) * 0x1p-500;
        }
    }

    // A double near a's half ulp, where AddDouble ties.
    double HalfUlpOf(Extended80 a)
    {
        // The exponent of half of a's last place: for a stamp between 2^30 and 2^31 it is 30 - 64
        // = -34.
        const int e = (SignExponent(a) & 0x7fff) - 16383 - 64;
        // Outside this range no finite nonzero double has that exponent, so an unrelated one is
        // drawn.
        if (e < -1074 || e > 1023) {
            return Double();
        }
        // The factor is 1 or one or two double steps above it, so the result hits the tie exactly
        // or passes it by very little.
        double d = std::ldexp(1.0 + static_cast<double>(Below(3)) * 0x1p-52, e);
        return Below(2) != 0 ? -d : d;
    }

    int64_t Frames()
    {
        switch (Below(6)) {
        case 0:
            return static_cast<int64_t>(Bits());
        case 1:
            return static_cast<int64_t>(Bits() >> Below(64));
        case 2:
            return -static_cast<int64_t>(Below(20000));
        default:
            // The + 1 makes the upper bound inclusive: 1024 to 16384 frames.
            return 1024 + static_cast<int64_t>(Below(16384 - 1024 + 1));
        }
    }

    double Rate()
    {
        static const double kRates[] = {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 96000.0, 192000.0};
        switch (Below(6)) {
        case 0:
            return DoubleFromBits(Bits());
        case 1:
            // Rates from 1 to just under 200001 with thousandths, so the divisor is often not a
            // whole number.
            return 1.0 + static_cast<double>(Below(200000)) + static_cast<double>(Below(1000)) * 0.001;
        default:
            return kRates[Below(sizeof kRates / sizeof kRates[0])];
        }
    }

private:
    // The standard fixes this engine's output for a given seed, so the raw draws do not depend on
    // the library.
    std::mt19937_64 rng_;
};

// One or more of each encoding the format allows, valid or not. Sweep pairs every entry with every
// other and with itself, so an added entry costs a whole row and column.
std::vector<Extended80> EdgeStamps()
{
    std::vector<Extended80> v = {
        Ext(0x0000, 0), Ext(0x8000, 0),                                    // zeros
        Ext(0x7fff, 0x8000000000000000u), Ext(0xffff, 0x8000000000000000u), // infinities
        kDefaultNaN, Ext(0x7fff, 0xc000000000000001u), Ext(0xffff, 0xc000000000000001u),
        Ext(0x7fff, 0x8000000000000001u), Ext(0x7fff, 0xa000000000000000u),  // signaling NaNs
        Ext(0x7fff, 0xffffffffffffffffu), Ext(0x7fff, 0xbfffffffffffffffu),
        Ext(0x7fff, 0x0000000000000000u), Ext(0x7fff, 0x4000000000000000u),  // pseudo-infinity, pseudo-NaN
        Ext(0x3fff, 0x7fffffffffffffffu), Ext(0x0001, 0x0000000000000001u),  // unnormals
        Ext(0x0000, 0x0000000000000001u), Ext(0x8000, 0x7fffffffffffffffu),  // denormals
        Ext(0x0000, 0x8000000000000000u), Ext(0x8000, 0xffffffffffffffffu),  // pseudo-denormals
        Ext(0x0001, 0x8000000000000000u), Ext(0x7ffe, 0xffffffffffffffffu), Ext(0xfffe, 0xffffffffffffffffu),
        kOne, Ext(0xbfff, 0x8000000000000000u), Ext(0x3fff, 0xffffffffffffffffu), Ext(0x3fff, 0x8000000000000001u),
        Ext(0x401e, 0x8000000000000000u), Ext(0x401d, 0xffffffffffffffffu),  // 2^31 and just below
        StampBytes(kStamp2024Bytes), Ext(0xc01d, 0xcbc0f3e193f7ced9u),
        Ext(0x3bcc, 0x8000000000000000u), Ext(0x3c00, 0xfffffffffffff800u), Ext(0x43fe, 0xfffffffffffffc00u),
        Ext(0x3fc0, 0x8000000000000000u), Ext(0x3fbf, 0x8000000000000000u),  // 2^-63, 2^-64
    };
    return v;
}

// Sweep uses these as addends and also as rates, so the division meets zeros of both signs,
// infinities and NaNs as divisors.
std::vector<double> EdgeDoubles()
{
    return {0.0,
            -0.0,
            HUGE_VAL,
            -HUGE_VAL,
            std::numeric_limits<double>::quiet_NaN(),
            DoubleFromBits(0xfff8000000000123u),
            DoubleFromBits(0x7ff0000000000001u),  // signaling
            DoubleFromBits(0xfff7ffffffffffffu),
            DoubleFromBits(1),
            DoubleFromBits(0x800fffffffffffffu),
            DBL_MIN,
            DBL_MAX,
            -DBL_MAX,
            1.0,
            -1.0,
            0.5,
            56.789,
            -0.001,
            0x1p-63,
            0x1p-64,
            -0x1p-64,
            0x1p-32,
            0x1p-33,
            -1002.0 / 22050.0,
            2147483648.0,
            1709210096.789,
            22050.0};
}

std::vector<int64_t> EdgeFrames()
{
    // 2^53 + 1 and INT64_MIN + 1 have more significant bits than a double holds, so a conversion
    // that went by way of double would show up here.
    return {0, 1, -1, 1024, 8192, 16384, -16384, 1002, INT64_MAX, INT64_MIN, INT64_MIN + 1, int64_t{1} << 62,
            (int64_t{1} << 53) + 1};
}

struct SweepTally {
    uint64_t operations = 0;
    uint64_t mismatches = 0;
    // Holds the text of the first twelve differences at most, while mismatches keeps counting; one
    // systematic error cannot flood the output.
    std::vector<std::string> first;
};

std::string Show(Extended80 v)
{
    return "[" + StampHex(v) + "]";
}

std::string ShowDouble(double d)
{
    char text[40];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(DoubleBits(d)));
    return text;
}

void CheckAll(SweepTally &t, Extended80 a, Extended80 b, double d, int64_t frames, double rate)
{
    // Ours and the x87's result of each operation, as bytes.
    struct Pair {
        const char *name;
        Extended80 ours;
        Extended80 x87;
    };
    // Computed ahead of the table because their bits, not their values, go into it.
    const double ours_double = UTL_Ext80ToDouble(a);
    const double x87_double = RefToDouble(a);
    // Putting all results into stamps lets one loop compare them. A comparison result of -1 widens
    // to 64 one bits on both sides, so negative answers survive the conversion.
    const Pair pairs[] = {
        {"Add", UTL_Ext80Add(a, b), RefAdd(a, b)},
        {"Sub", UTL_Ext80Sub(a, b), RefSub(a, b)},
        {"AddDouble", UTL_Ext80AddDouble(a, d), RefAddDouble(a, d)},
        {"Quotient", UTL_Ext80Quotient(frames, rate), RefQuotient(frames, rate)},
        {"Advance", UTL_Ext80Advance(a, frames, rate), RefAdvance(a, frames, rate)},
        {"FromInt64", UTL_Ext80FromInt64(frames), RefFromInt64(frames)},
        {"FromDouble", UTL_Ext80FromDouble(d), RefFromDouble(d)},
        // Results that are not stamps, their bits in the significand's bytes.
        {"ToDouble", Ext(0, DoubleBits(ours_double)), Ext(0, DoubleBits(x87_double))},
        {"Compare", Ext(0, static_cast<uint64_t>(UTL_Ext80Compare(a, b))), Ext(0, static_cast<uint64_t>(RefCompare(a, b)))},
        {"IsFinite", Ext(0, static_cast<uint64_t>(UTL_Ext80IsFinite(a))), Ext(0, static_cast<uint64_t>(RefIsFinite(a)))},
    };
    for (const Pair &p : pairs) {
        ++t.operations;
        // A bitwise match is stricter than equal values: the sign of zero and the sign and payload
        // of a NaN have to agree with the x87 too.
        if (SameStamp(p.ours, p.x87)) {
            continue;
        }
        ++t.mismatches;
        if (t.first.size() < 12) {
            t.first.push_back(std::string(p.name) + " a=" + Show(a) + " b=" + Show(b) + " d=" + ShowDouble(d) +
                              " frames=" + std::to_string(frames) + " rate=" + ShowDouble(rate) + ": ours " +
                              Show(p.ours) + ", x87 " + Show(p.x87));
        }
    }
}

// Every pair of edge values, then `rounds` random operand sets. Each set goes
// through all ten operations.
SweepTally Sweep(uint64_t seed, uint64_t rounds)
{
    SweepTally t;
    Operands gen(seed);
    const std::vector<Extended80> stamps = EdgeStamps();
    const std::vector<double> doubles = EdgeDoubles();
    const std::vector<int64_t> frames = EdgeFrames();
    for (size_t i = 0; i < stamps.size(); ++i) {
        for (size_t j = 0; j < stamps.size(); ++j) {
            // All pairs of stamps are covered in full, while the double, frame count and rate
            // rotate with the indices. The factor 7 makes the frame count move at a different pace
            // from the double.
            CheckAll(t, stamps[i], stamps[j], doubles[(i + j) % doubles.size()], frames[(i * 7 + j) % frames.size()],
                     doubles[j % doubles.size()]);
        }
        for (double d : doubles) {
            for (int64_t f : frames) {
                // Here the full product of doubles and frame counts runs for each stamp, with d
                // serving as addend and as rate.
                CheckAll(t, stamps[i], gen.Partner(stamps[i]), d, f, d);
            }
        }
    }
    for (uint64_t round = 0; round < rounds; ++round) {
        const Extended80 a = gen.Stamp();
        const Extended80 b = gen.Partner(a);
        // A quarter of the rounds aims straight at ties of the stamp and double addition, which
        // unrelated operands would almost never hit.
        const double d = gen.Below(4) == 0 ? gen.HalfUlpOf(a) : gen.Double();
        CheckAll(t, a, b, d, gen.Frames(), gen.Rate());
    }
    return t;
}

// Sized so that the test takes a few seconds under the sanitizers too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kRounds = 40000;
#else
// Ten operations a round make 2.5 million comparisons per sweep, besides the edge values.
constexpr uint64_t kRounds = 250000;
#endif

// A disagreement gives one failure with the totals and one more for each kept example, whose text
// has the operand bits needed to repeat it. The summary is printed on success as well.
void ExpectAgreement(const SweepTally &t, const char *where)
{
    EXPECT_EQ(0u, t.mismatches) << where << ": " << t.mismatches << " of " << t.operations << " operations differ";
    for (const std::string &line : t.first) {
        ADD_FAILURE() << where << ": " << line;
    }
    std::printf("%s: %llu operations, %llu differ from the x87\n", where,
                static_cast<unsigned long long>(t.operations), static_cast<unsigned long long>(t.mismatches));
}

TEST(Extended80, AgreesWithTheX87OnRandomAndEdgeOperands)
{
    // Each thread gets a seed of its own, so the three sweeps draw different operands as well as
    // running under different x87 settings.
    ExpectAgreement(Sweep(0x5eed0001u, kRounds), "main thread");
    SweepTally on_thread;
    std::thread other([&] { on_thread = Sweep(0x5eed0002u, kRounds); });
    other.join();
    ExpectAgreement(on_thread, "std::thread");
    // The tally is used again: the assignment replaces the previous thread's result entirely, and
    // that one has already been reported.
    RunOnOsThread([](void *out) { *static_cast<SweepTally *>(out) = Sweep(0x5eed0003u, kRounds); }, &on_thread);
    ExpectAgreement(on_thread, "OS thread");
}

#endif  // EXT80_TEST_HAVE_X87

}  // namespace
