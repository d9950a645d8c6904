// SB_MsgDataBytes on headers of every type, at their limits and beyond.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "messaging/sb_formats.h"

namespace {

// Checks the number of data bytes a header announces, which follows from its type, width, channels
// and frames with no sample data behind it. MeasureAtOddAddress lays a row's values out as raw
// header bytes, and each test compares the measured size with the row's last value.
struct HeaderCase {
    const char *what;
    uint32_t magic;
    int32_t msg_type;
    int32_t bits, channels, frames;  // placed by the layout of msg_type
    int32_t expected;
};

// The header bytes of a case, at an odd address to prove no alignment is assumed.
int32_t MeasureAtOddAddress(const HeaderCase &c)
{
    // The alignment to 8 makes storage + 1 odd on each run instead of by chance. The extra byte
    // keeps the shifted header inside the array, and fields that no row sets stay zero.
    alignas(8) uint8_t storage[1 + sizeof(SampleHeader)] = {};
    uint8_t *message = storage + 1;
    std::memcpy(message + offsetof(SampleHeader, magic), &c.magic, 4);
    std::memcpy(message + offsetof(SampleHeader, msg_type), &c.msg_type, 4);
    if (c.msg_type == MSG_SHORT_BLOCK) {
        // Width and channels are 16-bit fields in the short layout, so the row's values are
        // narrowed first: 0xFFF8 goes in as 65528.
        const auto bits = static_cast<uint16_t>(c.bits);
        const auto channels = static_cast<uint16_t>(c.channels);
        std::memcpy(message + offsetof(ShortBlockHeader, bits_per_sample), &bits, 2);
        std::memcpy(message + offsetof(ShortBlockHeader, num_channels), &channels, 2);
        std::memcpy(message + offsetof(ShortBlockHeader, num_frames), &c.frames, 4);
    } else {
        std::memcpy(message + offsetof(SampleHeader, bits_per_sample), &c.bits, 4);
        std::memcpy(message + offsetof(SampleHeader, num_channels), &c.channels, 4);
        std::memcpy(message + offsetof(SampleHeader, num_frames), &c.frames, 4);
    }
    return SB_MsgDataBytes(message);
}

// The size is bits times channels, divided by 8 with the remainder dropped, times frames.
// Twelve-bit stereo gives 24 / 8 = 3 bytes a frame and 30 for ten frames; dividing the width first
// would give 1 * 2 * 10 = 20.
TEST(MsgDataBytes, AnnouncedBytesByType)
{
    const HeaderCase cases[] = {
        {"timed 16-bit stereo block", SAMPLE_MSG_MAGIC, MSG_TIMED_BLOCK, 16, 2, 8192, 32768},
        {"short 8-bit mono", SAMPLE_MSG_MAGIC, MSG_SHORT_BLOCK, 8, 1, 1000, 1000},
        {"long 12-bit stereo: width times channels first", SAMPLE_MSG_MAGIC, MSG_LONG_BLOCK, 12, 2, 10, 30},
        {"long 4-bit mono", SAMPLE_MSG_MAGIC, MSG_LONG_BLOCK, 4, 1, 10, 0},
        {"short fields are unsigned: 65528 bits, not -8", SAMPLE_MSG_MAGIC, MSG_SHORT_BLOCK, 0xFFF8, 1, 2, 16382},
        {"negative width", SAMPLE_MSG_MAGIC, MSG_TIMED_BLOCK, -16, 2, 10, -40},
        {"zero channels", SAMPLE_MSG_MAGIC, MSG_TIMED_BLOCK, 16, 0, 10, 0},
        {"query", SAMPLE_MSG_MAGIC, MSG_QUERY, 16, 2, 100, 0},
        {"type 0", SAMPLE_MSG_MAGIC, 0, 16, 2, 100, 0},
        {"type 7", SAMPLE_MSG_MAGIC, 7, 16, 2, 100, 0},
        {"wrong magic", 0x80008001u, MSG_TIMED_BLOCK, 16, 2, 100, 0},
    };
    for (const HeaderCase &c : cases) {
        EXPECT_EQ(c.expected, MeasureAtOddAddress(c)) << c.what;
    }
    EXPECT_EQ(0, SB_MsgDataBytes(nullptr));
}

// At 32 bits and 4 channels a frame has 16 bytes: 134217727 frames give 2147483632, and one more
// gives 2^31, hence 0. The largest fields reach about 2^90, so a plain 64-bit product would
// overflow too.
TEST(MsgDataBytes, ImpossibleSizesAreDefinedAndZero)
{
    // Exact arithmetic throughout: a 32-bit product of width and channels may
    // overflow while the result still fits, and results beyond 32 bits are 0.
    const HeaderCase cases[] = {
        {"product beyond 32 bits, result fits", SAMPLE_MSG_MAGIC, MSG_LONG_BLOCK, 1 << 30, 8, 1, 1 << 30},
        {"largest fields", SAMPLE_MSG_MAGIC, MSG_TIMED_BLOCK, INT_MAX, INT_MAX, INT_MAX, 0},
        {"smallest fields", SAMPLE_MSG_MAGIC, MSG_TIMED_BLOCK, INT_MIN, INT_MIN, INT_MIN, 0},
        {"just beyond 32 bits", SAMPLE_MSG_MAGIC, MSG_TIMED_BLOCK, 32, 4, (INT_MAX / 16) + 1, 0},
        {"just inside 32 bits", SAMPLE_MSG_MAGIC, MSG_TIMED_BLOCK, 32, 4, INT_MAX / 16, INT_MAX / 16 * 16},
        {"most negative result", SAMPLE_MSG_MAGIC, MSG_TIMED_BLOCK, -8, 1, INT_MIN, 0},
        {"negative result inside", SAMPLE_MSG_MAGIC, MSG_TIMED_BLOCK, 8, 1, INT_MIN, INT_MIN},
    };
    for (const HeaderCase &c : cases) {
        EXPECT_EQ(c.expected, MeasureAtOddAddress(c)) << c.what;
    }
}

}  // namespace
