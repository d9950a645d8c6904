// Extended80 is the x87 80-bit format on both builds, and sums on it keep their
// 64-bit significands: on every thread, since a 53-bit x87 precision setting
// (the Windows default for new threads in some runtimes) would silently cost
// the time stamps their resolution.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/support/x87_stamps.h"
#include "utils/extended80.h"

namespace {

TEST(Extended80, ByteLayoutIsLittleEndianX87)
{
    struct Case {
        long double value;
        uint8_t bytes[10];
    };
    const Case cases[] = {
        {1.0L, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}},
        {-2.0L, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xc0}},
        {0.0L, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1.0L + 0x1p-63L, {1, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}},
    };
    for (const Case &c : cases) {
        const Extended80 stamp = X87Stamp(c.value);
        EXPECT_EQ(0, std::memcmp(stamp.bytes, c.bytes, 10)) << static_cast<double>(c.value);
        EXPECT_EQ(c.value, X87Value(stamp));
    }
}

// True when additions on this thread keep all 64 significand bits.
bool SumsKeepSixtyFourBits()
{
    volatile long double stamp = 1709210096.789L;  // volatile: computed at run time, not folded
    volatile long double tick = 0x1p-32L;          // needs bits 31 to -32 at once
    const long double sum = stamp + tick;
    const long double step = 8192.0L / 22050.0L;
    volatile long double running = stamp;
    for (int i = 0; i < 1000; ++i) {
        running = running + step;
    }
    // 1000 additions lose at most 1000 half-ulps of 2^-33 each at this size.
    const long double drift = running - (stamp + 1000.0L * step);
    return sum - stamp == tick && drift < 1e-7L && drift > -1e-7L;
}

TEST(Extended80, SumsKeepSixtyFourBitSignificands)
{
    EXPECT_TRUE(SumsKeepSixtyFourBits()) << "main thread";
    bool on_other_thread = false;
    std::thread other([&] { on_other_thread = SumsKeepSixtyFourBits(); });
    other.join();
    EXPECT_TRUE(on_other_thread) << "second thread";
}

}  // namespace
