// SampleBuffer: life cycle, room, the transfers in and out, the wrap, export limits.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/support/stamps.h"
#include "tests/messaging/buffer_fixture.h"
#include "utils/utl_state.h"

namespace {

using Buffer = LiveBuffer;

// The test carries the header's six non-zero fields into a zeroed record and compares the two
// headers byte by byte. A field that SB_Create starts to set to something other than zero fails
// here until it is copied over as well.
TEST_F(Buffer, CreateSetsUpAZeroedRecord)
{
    const SampleHeader &h = buffer->header;
    EXPECT_EQ(SAMPLE_MSG_MAGIC, h.magic);
    EXPECT_EQ(336, h.header_size);
    EXPECT_EQ(MSG_TIMED_BLOCK, h.msg_type);
    EXPECT_EQ(22050.0, h.sample_rate);
    EXPECT_EQ(16, h.bits_per_sample);
    EXPECT_EQ(2, h.num_channels);
    // The record must start on a 16-byte boundary, whatever the allocator behind SB_Create
    // returns.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer) % 16);
    // Everything else is zero: the rest of the header, the ring, counters, marks.
    SampleHeader expected{};
    expected.magic = h.magic;
    expected.header_size = h.header_size;
    expected.msg_type = h.msg_type;
    expected.sample_rate = h.sample_rate;
    expected.bits_per_sample = h.bits_per_sample;
    expected.num_channels = h.num_channels;
    EXPECT_EQ(0, std::memcmp(&expected, &h, sizeof h));
    // What follows the header is too varied to compare field by field, so its bytes are counted:
    // the number of zero bytes has to equal the number of bytes.
    const auto *rest = reinterpret_cast<const uint8_t *>(buffer) + sizeof(SampleHeader);
    const size_t rest_bytes = sizeof(SampleBuffer) - sizeof(SampleHeader);
    EXPECT_EQ(rest_bytes, static_cast<size_t>(std::count(rest, rest + rest_bytes, 0)));
    EXPECT_EQ(0, SB_FillLevel(buffer));
    // One frame less than the ring's 65536 slots, because a buffer counts as full at 65535 waiting
    // frames.
    EXPECT_EQ(65535, SB_FreeSpace(buffer));
}

// A non-null owner makes SB_Create keep the record it points to. Stamp, rate and channel count are
// set anew, while the counters and the ring stay as they were, so a caller that wants an empty
// buffer must destroy the old one first.
TEST_F(Buffer, CreateOnALiveRecordResetsTheHeaderOnly)
{
    ASSERT_EQ(100, WriteRamp(100));
    // A stamp other than zero is put in first, so that the reset below can be seen.
    buffer->header.time_stamp = StampBytes(kStamp2024Bytes);
    SampleBuffer *same = buffer;
    ASSERT_EQ(1, SB_Create(&buffer, 48000.0, 7));
    EXPECT_EQ(same, buffer);
    EXPECT_EQ(100, SB_FillLevel(buffer)) << "waiting frames still wait";
    EXPECT_EQ(StampHex(UTL_Ext80FromInt64(0)), StampHex(buffer->header.time_stamp));
    EXPECT_EQ(48000.0, buffer->header.sample_rate);
    EXPECT_EQ(7, buffer->header.num_channels) << "not clamped by SB_Create";
    // The last of the 100 ramp frames holds 0 + 99 in channel 0, which shows that the ring was not
    // cleared.
    EXPECT_EQ(99.0f, buffer->ring[99][0]);
}

// SB_Destroy looks at the magic before it frees. On a mismatch it leaves both the record and the
// owner's pointer alone; on a match it frees the record and sets the pointer to null, which makes
// a second call harmless.
TEST_F(Buffer, DestroyReleasesOnlyIntactRecords)
{
    SampleBuffer *other = nullptr;
    ASSERT_EQ(1, SB_Create(&other, 22050.0, 2));
    other->header.magic = 0x12345678;
    SampleBuffer *kept = other;
    SB_Destroy(&other);
    EXPECT_EQ(kept, other) << "a changed magic keeps the record";
    // The magic has to be put back, or the record could not be released at all and the test would
    // leak it.
    other->header.magic = SAMPLE_MSG_MAGIC;
    SB_Destroy(&other);
    EXPECT_EQ(nullptr, other);
    SB_Destroy(&other);  // null: nothing happens
    EXPECT_EQ(nullptr, other);
}

TEST(BufferCreate, NoMemoryLeavesTheOwnerNull)
{
    UTL_Init();
    std::vector<void *> filler;
    // Requests of size 0 are repeated until the allocator answers null, so the SB_Create below
    // finds nothing left to take.
    while (void *block = UTL_malloc("filler", 0)) {
        filler.push_back(block);
    }
    SampleBuffer *buffer = nullptr;
    EXPECT_EQ(0, SB_Create(&buffer, 22050.0, 2));
    EXPECT_EQ(nullptr, buffer);
    // Gives back every block the loop above took, so the test keeps no memory after it ends.
    for (void *block : filler) {
        UTL_free(block);
    }
}

// Each operation is called with no buffer and has to answer zero or simply return. SB_ReadChannels
// and sb_read_interleaved have the same check in their own tests.
TEST(BufferNull, EveryOperationAcceptsNoBuffer)
{
    float samples[4] = {};
    const uint8_t bytes[16] = {};
    EXPECT_EQ(0, SB_FillLevel(nullptr));
    EXPECT_EQ(0, SB_FreeSpace(nullptr));
    EXPECT_EQ(0, SB_ReadFloat(nullptr, 1, samples, samples));
    EXPECT_EQ(0, SB_WriteFloat(nullptr, 1, samples, samples));
    EXPECT_EQ(0, SB_WriteInt8(nullptr, 1, 1, bytes));
    EXPECT_EQ(0, SB_WriteInt16(nullptr, 1, 1, bytes));
    EXPECT_EQ(0, SB_WriteInt32(nullptr, 1, 1, bytes));
    EXPECT_EQ(0, SB_Export(nullptr, 1, 16));
    EXPECT_EQ(0, SB_GetChannels(nullptr));
    EXPECT_EQ(0.0, SB_GetSampleRate(nullptr));
    EXPECT_EQ(0, SB_GetBitsPerSample(nullptr));
    SB_SetChannels(nullptr, 2);
    SB_SetSampleRate(nullptr, 22050.0);
    EXPECT_EQ(0, SB_Create(nullptr, 22050.0, 2));
    SB_Destroy(nullptr);
}

TEST_F(Buffer, EmptyBufferHasNothingToGive)
{
    float left[4], right[4];
    EXPECT_EQ(0, SB_ReadFloat(buffer, 4, left, right));
    EXPECT_EQ(0, SB_Export(buffer, 4, 16));
    // The reader's counter must stay put as well: moving it past the writer's would make later
    // frames disappear.
    EXPECT_EQ(0, buffer->read_count);
}

TEST_F(Buffer, AtMost65535FramesWait)
{
    // A request for one frame too many is not refused as a whole: the 65535 frames that fit are
    // stored and their number is the answer.
    EXPECT_EQ(65535, WriteRamp(65536));
    EXPECT_EQ(0, SB_FreeSpace(buffer));
    EXPECT_EQ(65535, SB_FillLevel(buffer));
    EXPECT_EQ(0, WriteRamp(10));
    const uint8_t bytes[8] = {};
    EXPECT_EQ(0, SB_WriteInt8(buffer, 8, 1, bytes));
    EXPECT_EQ(65535, buffer->write_count);
}

TEST_F(Buffer, FillLevelOfCountersSetFromOutside)
{
    // The fill level is write_count - read_count, limited to 0..65536, and the free space is 65535
    // less that. With 0 and 10 the difference of -10 gives 0. The two extreme pairs show that the
    // subtraction wraps in 64 bits: largest minus smallest is -1, so fill 0, and smallest minus
    // largest is 1, so fill 1 and free 65534.
    struct Case {
        int64_t write_count, read_count;
        int32_t fill, free;
    };
    const Case cases[] = {
        {65536, 0, 65536, -1},
        {1000000, 0, 65536, -1},
        {0, 10, 0, 65535},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 0, 65535},
        {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 1, 65534},
    };
    for (const Case &c : cases) {
        buffer->write_count = c.write_count;
        buffer->read_count = c.read_count;
        EXPECT_EQ(c.fill, SB_FillLevel(buffer)) << c.write_count << " - " << c.read_count;
        EXPECT_EQ(c.free, SB_FreeSpace(buffer)) << c.write_count << " - " << c.read_count;
    }
    // A free space of -1 lets no writer write.
    buffer->write_count = 65536;
    buffer->read_count = 0;
    EXPECT_EQ(0, WriteRamp(4));
    const int16_t words[4] = {};
    EXPECT_EQ(0, SB_WriteInt16(buffer, 4, 1, words));
    EXPECT_EQ(65536, buffer->write_count);
}

TEST_F(Buffer, FramesCrossTheWrapInOrder)
{
    // Slot 65535 is the last one, so the three frames go to slots 65535, 0 and 1.
    MoveCountersTo(65535);
    ASSERT_EQ(3, WriteRamp(3, 10.0f));
    EXPECT_EQ(10.0f, buffer->ring[65535][0]);
    EXPECT_EQ(11.0f, buffer->ring[0][0]);
    EXPECT_EQ(12.0f, buffer->ring[1][0]);
    float left[3], right[3];
    ASSERT_EQ(3, SB_ReadFloat(buffer, 3, left, right));
    EXPECT_EQ((std::vector<float>{10, 11, 12}), std::vector<float>(left, left + 3));
    EXPECT_EQ((std::vector<float>{-10, -11, -12}), std::vector<float>(right, right + 3));
    // The counters run on past the ring's size, 65535 + 3 here. Only the slot index is masked,
    // which is how a full ring and an empty one can be told apart.
    EXPECT_EQ(65538, buffer->read_count);
}

TEST_F(Buffer, FloatTransfersRespectTheChannelCount)
{
    float left[2] = {1, 2}, right[2] = {3, 4};
    SB_SetChannels(buffer, 1);
    // A value the writer could not have produced marks the slot, so a stray write to channel 1
    // would show.
    buffer->ring[0][1] = 9.0f;
    ASSERT_EQ(2, SB_WriteFloat(buffer, 2, left, right));
    EXPECT_EQ(9.0f, buffer->ring[0][1]) << "channel 1 untouched with one channel";
    float out_left[2] = {}, out_right[2] = {-7, -7};
    ASSERT_EQ(2, SB_ReadFloat(buffer, 2, out_left, out_right));
    EXPECT_EQ(2.0f, out_left[1]);
    EXPECT_EQ(-7.0f, out_right[0]) << "channel-1 array untouched with one channel";

    SB_SetChannels(buffer, 2);
    // The second write lands in slots 2 and 3, since the counters kept running while the channel
    // count changed. Slot 2 therefore holds 3 in channel 1.
    ASSERT_EQ(2, SB_WriteFloat(buffer, 2, left, right));
    EXPECT_EQ(3.0f, buffer->ring[2][1]);
    ASSERT_EQ(1, SB_ReadFloat(buffer, 1, out_left, out_right));
    EXPECT_EQ(3.0f, out_right[0]);
    // One frame is left of the two, and a null channel-1 array is accepted even with two channels
    // set.
    EXPECT_EQ(1, SB_ReadFloat(buffer, 5, out_left, nullptr)) << "fewer wait than wanted";
}

TEST_F(Buffer, ReadChannelsTakesTheCallersChannelCountAcrossTheWrap)
{
    SB_SetChannels(buffer, 1);  // the header's count is not the reader's
    MoveCountersTo(65534);
    for (int32_t i = 0; i < 4; ++i) {
        for (int32_t c = 0; c < 4; ++c) {
            // Each value tells where it came from: channel 3 of frame 3 holds 33. The frames cover
            // slots 65534, 65535, 0 and 1.
            buffer->ring[(65534 + i) & SB_RING_MASK][c] = static_cast<float>(10 * c + i);
        }
    }
    // The slots were filled directly, so the counter is advanced by hand, as a writer would do
    // after storing.
    buffer->write_count += 4;
    float out[4][4];
    for (auto &channel : out) {
        std::fill(channel, channel + 4, -1.0f);
    }
    // The null entry stands for a channel the caller does not want; its neighbours must still
    // receive their own columns.
    float *const channels[4] = {out[0], nullptr, out[2], out[3]};
    ASSERT_EQ(3, SB_ReadChannels(buffer, 3, 3, channels));
    EXPECT_EQ((std::vector<float>{0, 1, 2, -1}), std::vector<float>(out[0], out[0] + 4));
    EXPECT_EQ((std::vector<float>{20, 21, 22, -1}), std::vector<float>(out[2], out[2] + 4));
    EXPECT_EQ(-1.0f, out[3][0]) << "a channel past the count is not read";
    ASSERT_EQ(1, SB_ReadChannels(buffer, 9, 4, channels)) << "fewer wait than wanted";
    EXPECT_EQ(33.0f, out[3][0]);
    EXPECT_EQ(65538, buffer->read_count);

    // Two frames are made available, so that a zero answer below is a refusal and not just an
    // empty ring.
    buffer->write_count += 2;
    for (const int32_t count : {0, 5, -1}) {
        EXPECT_EQ(0, SB_ReadChannels(buffer, 2, count, channels)) << count << " channels";
    }
    EXPECT_EQ(0, SB_ReadChannels(buffer, 2, 2, nullptr));
    EXPECT_EQ(0, SB_ReadChannels(buffer, -1, 2, channels));
    EXPECT_EQ(0, SB_ReadChannels(nullptr, 2, 2, channels));
    EXPECT_EQ(2, SB_FillLevel(buffer)) << "nothing read by a refused call";
}

// The engine's read: interleaved frames of the caller's channel count, bit
// for bit what the columns hold, across the wrap and for every count (a NaN's
// payload included, as the ring holds it).
TEST_F(Buffer, InterleavedReadGivesTheColumnsInterleavedAcrossTheWrap)
{
    // Every channel count from 1 to 4 is tried, since each gives another layout of the output. The
    // counters go back to 65530 each time, so the eleven frames cross the wrap between frame 5 in
    // slot 65535 and frame 6 in slot 0.
    for (int32_t channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(channels);
        MoveCountersTo(65530);
        constexpr int32_t kFrames = 11;
        for (int32_t i = 0; i < kFrames; ++i) {
            for (int32_t c = 0; c < 4; ++c) {
                buffer->ring[(65530 + i) & SB_RING_MASK][c] = static_cast<float>(100 * c + i) - 0.25f;
            }
        }
        const uint32_t payload_nan = 0x7FC01234;
        // The NaN is copied in as bytes, because an assignment as a float might alter its payload.
        // It sits in frame 7, slot 1, just beyond the wrap.
        std::memcpy(&buffer->ring[(65530 + 7) & SB_RING_MASK][0], &payload_nan, sizeof payload_nan);
        buffer->write_count += kFrames;
        // Room for eleven frames of four channels and one more float, all set to -9, so that
        // anything written too far can be noticed.
        std::vector<float> out(static_cast<size_t>(kFrames * 4 + 1), -9.0f);
        ASSERT_EQ(kFrames - 1, sb_read_interleaved(buffer, kFrames - 1, channels, out.data()));
        for (int32_t i = 0; i < kFrames - 1; ++i) {
            for (int32_t c = 0; c < channels; ++c) {
                const float &held = buffer->ring[(65530 + i) & SB_RING_MASK][c];
                // Compares bytes, not values: a NaN is unequal to itself, and a changed payload
                // would go unseen.
                EXPECT_EQ(0, std::memcmp(&held, &out[static_cast<size_t>(i * channels + c)], sizeof held))
                    << "frame " << i << " channel " << c;
            }
        }
        EXPECT_EQ(-9.0f, out[static_cast<size_t>((kFrames - 1) * channels)]) << "nothing beyond the frames read";
        EXPECT_EQ(65540, buffer->read_count);
        EXPECT_EQ(1, sb_read_interleaved(buffer, 5, channels, out.data())) << "fewer wait than wanted";
    }
    buffer->write_count += 2;
    float out[8];
    for (const int32_t count : {0, 5, -1}) {
        EXPECT_EQ(0, sb_read_interleaved(buffer, 2, count, out)) << count << " channels";
    }
    EXPECT_EQ(0, sb_read_interleaved(buffer, 2, 2, nullptr));
    EXPECT_EQ(0, sb_read_interleaved(buffer, -1, 2, out));
    EXPECT_EQ(0, sb_read_interleaved(nullptr, 2, 2, out));
    EXPECT_EQ(2, SB_FillLevel(buffer)) << "nothing read by a refused call";
}

TEST_F(Buffer, NegativeCountsHandleNothing)
{
    // The four waiting frames matter: a negative count taken at face value could move a counter
    // backwards, and the fill level at the end would give it away.
    float samples[4] = {};
    ASSERT_EQ(4, WriteRamp(4));
    EXPECT_EQ(0, SB_WriteFloat(buffer, -1, samples, samples));
    EXPECT_EQ(0, SB_WriteInt8(buffer, -5, 1, samples));
    EXPECT_EQ(0, SB_ReadFloat(buffer, -1, samples, samples));
    EXPECT_EQ(0, SB_Export(buffer, -1, 16));
    EXPECT_EQ(4, SB_FillLevel(buffer));
}

TEST_F(Buffer, InterleavedWritersConvertAndLeaveOtherChannels)
{
    const uint8_t bytes[] = {0, 127, 128, 255};
    const int16_t words[] = {32767, -32768, 0, 1};
    const uint32_t floats[] = {0x7f800001u, 0xffc00000u, 0x80000000u, 0x00000001u};  // NaNs, -0, denormal
    struct Case {
        int32_t (*write)(SampleBuffer *, int32_t, int32_t, const void *);
        const void *data;
        uint32_t expected[4];  // bits of the floats stored
    };
    // 8-bit samples become (value - 128) / 128, so 0 gives -1 and 255 gives 127/128. 16-bit
    // samples are divided by 32767, so -32768 ends slightly below -1. 32-bit words are stored bit
    // for bit, signalling NaN included.
    const Case cases[] = {
        {SB_WriteInt8, bytes, {0xbf800000u /* -1 */, 0xbc000000u /* -0.0078125 */, 0, 0x3f7e0000u /* 0.9921875 */}},
        {SB_WriteInt16, words, {0x3f800000u /* 1 */, 0xbf800100u /* -1.0000305 */, 0, 0x38000100u /* 1/32767 */}},
        {SB_WriteInt32, floats, {0x7f800001u, 0xffc00000u, 0x80000000u, 0x00000001u}},
    };
    for (const Case &c : cases) {
        // Each writer starts at frame 0 again, so its four samples land in slots 0 and 1, channels
        // 0 and 1.
        MoveCountersTo(0);
        for (auto &slot : buffer->ring) {
            slot[2] = 5.0f;  // must survive a two-channel write
        }
        ASSERT_EQ(2, c.write(buffer, 2, 2, c.data));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(c.expected[i], RingBits(i / 2, i % 2)) << "sample " << i;
        }
        EXPECT_EQ(5.0f, buffer->ring[0][2]);
        EXPECT_EQ(5.0f, buffer->ring[1][2]);
    }
}

TEST_F(Buffer, InterleavedWritersRefuseBadCountsAndNoData)
{
    // Twenty bytes are one frame of five 32-bit channels, the largest request below, so even a
    // call that went ahead would stay inside the array.
    const uint8_t bytes[20] = {};
    for (auto write : {SB_WriteInt8, SB_WriteInt16, SB_WriteInt32}) {
        EXPECT_EQ(0, write(buffer, 1, 0, bytes));
        EXPECT_EQ(0, write(buffer, 1, 5, bytes));
        EXPECT_EQ(0, write(buffer, 1, 2, nullptr));
    }
    EXPECT_EQ(0, buffer->write_count);
}

// 8 bits: unsigned, clipped, truncated (252.73 gives 252); 16 bits: signed and
// symmetric around zero. NaN takes the lowest value of each.
struct ExportCase {
    int32_t bits;
    float sample;
    int32_t expected;
};

TEST_F(Buffer, IntegerExportsClipTruncateAndLabelTheBlock)
{
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // 8 bits follow 127 + 127 * sample: 0.5 gives 190.5 and so 190, 2.0 gives 381 and is clipped
    // to 255. 16 bits follow 32767 * sample, cut towards zero: -0.5 gives -16383.5 and so -16383.
    const ExportCase cases[] = {
        {8, 1.0f, 254}, {8, -1.0f, 0}, {8, 0.0f, 127}, {8, 0.5f, 190}, {8, 2.0f, 255}, {8, -3.0f, 0},
        {8, kNaN, 0}, {8, kInfinity, 255}, {8, 0.99f, 252},
        {16, 1.0f, 32767}, {16, -1.0f, -32767}, {16, 0.5f, 16383}, {16, -0.5f, -16383}, {16, 1.5f, 32767},
        {16, -2.0f, -32767}, {16, 0.0f, 0}, {16, kNaN, -32767}, {16, -1.0000305f, -32767},
    };
    SB_SetChannels(buffer, 1);
    for (const int32_t bits : {8, 16}) {
        // One export call has one width, so the cases of a width are gathered and written as
        // successive mono frames; frame i of the block then answers case i.
        std::vector<ExportCase> width;
        for (const ExportCase &c : cases) {
            if (c.bits == bits) {
                width.push_back(c);
                SB_WriteFloat(buffer, 1, &c.sample, nullptr);
            }
        }
        const auto n = static_cast<int32_t>(width.size());
        ASSERT_EQ(n, SB_Export(buffer, n, bits)) << bits;
        for (int32_t i = 0; i < n; ++i) {
            int32_t got = buffer->export_area[i];
            if (bits == 16) {
                int16_t word;
                // The area is an array of bytes, so a 16-bit sample is copied out instead of read
                // through a cast pointer.
                std::memcpy(&word, buffer->export_area + 2 * i, 2);
                got = word;
            }
            EXPECT_EQ(width[i].expected, got) << bits << " bits, " << width[i].sample;
        }
        EXPECT_EQ(bits, buffer->header.bits_per_sample);
        EXPECT_EQ(bits, SB_GetBitsPerSample(buffer));
        EXPECT_EQ(n, buffer->header.num_frames);
    }
}

TEST_F(Buffer, ThirtyTwoBitExportReturnsTheStoredBits)
{
    // Two frames of three channels. The NaNs and the denormal would show any conversion on the way
    // in or out.
    const uint32_t words[] = {0x7f800001u, 0xffc00001u, 0x7fc00000u, 0x80000000u, 0x00000001u, 0x3f800000u};
    SB_SetChannels(buffer, 3);
    ASSERT_EQ(2, SB_WriteInt32(buffer, 2, 3, words));
    ASSERT_EQ(2, SB_Export(buffer, 2, 32));
    EXPECT_EQ(0, std::memcmp(words, buffer->export_area, sizeof words));
}

TEST_F(Buffer, ExportTakesNoMoreThanFitsTheArea)
{
    struct Case {
        int32_t channels, bits, exported;
    };
    // Two limits meet here. Four 32-bit channels take 16 bytes a frame, and 8192 such frames make
    // 131072 bytes. The narrower formats would need less than that for all their frames, and stop
    // at 16384 frames.
    const Case cases[] = {{4, 32, 8192}, {2, 16, 16384}, {1, 8, 16384}};
    for (const Case &c : cases) {
        MoveCountersTo(0);
        SB_SetChannels(buffer, 2);
        ASSERT_EQ(16384, WriteRamp(16384));
        // The frames were written as stereo; the header's count at the time of the export decides
        // how wide the exported frames are.
        SB_SetChannels(buffer, c.channels);
        EXPECT_EQ(c.exported, SB_Export(buffer, 16384, c.bits)) << c.channels << "x" << c.bits;
        EXPECT_EQ(16384 - c.exported, SB_FillLevel(buffer));
        EXPECT_EQ(c.exported, buffer->header.num_frames);
    }
}

TEST_F(Buffer, ExportWithNothingWaitingStillLabelsTheBlock)
{
    // An empty ring is not a refusal: the width is written to the header and the stale 77 has to
    // become 0. Refused calls, tested next, leave both as they were.
    buffer->header.num_frames = 77;
    EXPECT_EQ(0, SB_Export(buffer, 100, 8));
    EXPECT_EQ(8, buffer->header.bits_per_sample);
    EXPECT_EQ(0, buffer->header.num_frames);
}

TEST_F(Buffer, ExportRefusalsChangeNothing)
{
    ASSERT_EQ(10, WriteRamp(10));
    buffer->header.num_frames = 77;
    const uint8_t before = buffer->export_area[0] = 0xAB;
    struct Case {
        int32_t channels, frames, bits;
    };
    const Case cases[] = {{2, 0, 16}, {2, -3, 16}, {2, 10, 24}, {2, 10, 4}, {2, 10, -8}, {2, 10, 0}, {0, 10, 16},
                          {5, 10, 16}};
    for (const Case &c : cases) {
        // Set directly, because SB_SetChannels would turn 0 into 1 and 5 into 4 and the export
        // would not get to see a bad count.
        buffer->header.num_channels = c.channels;
        EXPECT_EQ(0, SB_Export(buffer, c.frames, c.bits)) << c.channels << " " << c.frames << " " << c.bits;
    }
    EXPECT_EQ(16, buffer->header.bits_per_sample);
    EXPECT_EQ(77, buffer->header.num_frames);
    EXPECT_EQ(before, buffer->export_area[0]);
    EXPECT_EQ(0, buffer->read_count);
}

TEST_F(Buffer, ChannelCountIsClampedAndRatesMustBePositive)
{
    const int32_t counts[][2] = {{0, 1}, {-3, 1}, {7, 4}, {3, 3}};
    for (const auto &c : counts) {
        SB_SetChannels(buffer, c[0]);
        EXPECT_EQ(c[1], SB_GetChannels(buffer)) << c[0];
    }
    SB_SetSampleRate(buffer, 48000.0);
    // NaN is in the list because it fails every comparison: a check for "rate <= 0" alone would
    // let it through.
    for (double rate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        SB_SetSampleRate(buffer, rate);
        EXPECT_EQ(48000.0, SB_GetSampleRate(buffer)) << rate;
    }
}

}  // namespace
