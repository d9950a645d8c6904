// The sending half against windows of the test process: the exact bytes of
// every message it composes, and what it refuses. On the win32 build the
// windows and SendMessageA are the system's own.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/stamps.h"
#include "messaging/sb_send.h"
#include "messaging/sb_wire.h"
#include "tests/support/capture_window.h"
#include "utils/utl.h"

namespace {

// Copies the value out with memcpy because a field may start at any byte offset of the vector,
// where a cast pointer could be misaligned. The offset plus the size of T must lie inside the
// bytes; nothing here checks it, so callers assert the message length first.
template <typename T>
T Field(const std::vector<uint8_t> &bytes, size_t offset)
{
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Checks the half-open range from `from` up to but not including `to`; an empty range counts as
// zero.
bool AllZero(const std::vector<uint8_t> &bytes, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// GoogleTest builds a new fixture for each test, so captured messages, scripted answers and ring
// counts never carry over from one test to the next. Tests that need another rate or channel count
// destroy the buffer and create their own in the same pointer, which TearDown then releases.
class Sending : public ::testing::Test {
protected:
    void SetUp() override
    {
        UTL_Init();
        // A fatal failure in SetUp keeps the test body from running, so the tests use both handles
        // and the buffer without checking them again.
        ASSERT_NE(nullptr, sender.handle());
        ASSERT_NE(nullptr, receiver.handle());
        ASSERT_EQ(1, SB_Create(&buffer, 22050.0, 2));
    }

    void TearDown() override { SB_Destroy(&buffer); }

    // Frames whose channel c holds (frame + 1) / 65536 * (c + 1) / 4: each
    // frame and channel tells its origin after conversion.
    void Fill(int32_t frames)
    {
        // Writes straight into the ring slots, bypassing the library's write functions, and does
        // not check for room: the caller must ask for no more frames than are free. All four
        // samples of a slot are filled whatever the buffer's channel count.
        for (int32_t i = 0; i < frames; ++i) {
            float *slot = buffer->ring[(buffer->write_count + i) & SB_RING_MASK];
            for (int c = 0; c < 4; ++c) {
                slot[c] = static_cast<float>(buffer->write_count + i + 1) / 65536.0f * static_cast<float>(c + 1) / 4;
            }
        }
        // Advanced only after the loop, since the loop derives both slot and value from the old
        // count. A second Fill would go on numbering where the first stopped.
        buffer->write_count += frames;
    }

    CaptureWindow sender;
    CaptureWindow receiver;
    SampleBuffer *buffer = nullptr;
};

// Checks one captured query byte for byte: named fields by value, everything between and after
// them as zero. It returns void because the ASSERT macros need that; a failed one leaves this
// helper only, not the calling test.
void ExpectQueryBytes(const CapturedMessage &message, int32_t code, int32_t p1, int32_t p2, int32_t p3,
                      const std::string &text)
{
    // Both the announced and the captured length must be right before any field is read, as the
    // reads below rely on 120 bytes being there.
    ASSERT_EQ(120u, message.cb_data);
    ASSERT_EQ(120u, message.bytes.size());
    EXPECT_EQ(static_cast<ULONG_PTR>(COPYDATA_AUDIO_ID), message.dw_data);
    EXPECT_EQ(SAMPLE_MSG_MAGIC, Field<uint32_t>(message.bytes, SB_AT_MAGIC));
    EXPECT_EQ(120, Field<int32_t>(message.bytes, SB_AT_HEADER_SIZE));
    EXPECT_EQ(MSG_QUERY, Field<int32_t>(message.bytes, SB_AT_MSG_TYPE));
    EXPECT_TRUE(AllZero(message.bytes, offsetof(QueryMessage, reserved_12), SB_AT_QUERY_CODE));
    EXPECT_EQ(code, Field<int32_t>(message.bytes, SB_AT_QUERY_CODE));
    EXPECT_EQ(p1, Field<int32_t>(message.bytes, offsetof(QueryMessage, param1)));
    EXPECT_EQ(p2, Field<int32_t>(message.bytes, offsetof(QueryMessage, param2)));
    EXPECT_EQ(p3, Field<int32_t>(message.bytes, offsetof(QueryMessage, param3)));
    const size_t at_text = offsetof(QueryMessage, query_text);
    const size_t at_tail = offsetof(QueryMessage, reserved_112);
    // Compares exactly the text's own length, then requires zeros up to the reserved tail. For a
    // text that fills the field the zero range is empty and passes, so no terminator is demanded.
    EXPECT_EQ(text, std::string(message.bytes.begin() + at_text, message.bytes.begin() + at_text + text.size()));
    EXPECT_TRUE(AllZero(message.bytes, at_text + text.size(), at_tail)) << "text zero-filled";
    EXPECT_TRUE(AllZero(message.bytes, at_tail, SB_QUERY_BYTES)) << "reserved tail";
}

TEST_F(Sending, ShortQueriesAskOneCodeEachAndPassTheAnswerOn)
{
    // One answer for each of the three calls, in call order. The values differ, so an answer
    // returned by the wrong call would show.
    receiver.answers = {2, 22050, 65535};
    EXPECT_EQ(2, SB_QueryChannels(sender.handle(), receiver.handle()));
    EXPECT_EQ(22050, SB_QuerySampleRate(sender.handle(), receiver.handle()));
    EXPECT_EQ(65535, SB_QueryFreeSpace(sender.handle(), receiver.handle()));
    ASSERT_EQ(3u, receiver.received.size());
    const int32_t codes[] = {QUERY_CHANNELS, QUERY_SAMPLE_RATE, QUERY_FREE_SPACE};
    for (size_t i = 0; i < 3; ++i) {
        ExpectQueryBytes(receiver.received[i], codes[i], 0, 0, 0, "");
        EXPECT_EQ(sender.handle(), receiver.received[i].sender) << "wParam is the sending window";
    }
}

TEST_F(Sending, QueryCarriesParametersAndAtMost80CharactersOfText)
{
    // The negative answer shows that the sign survives the way back, as the parameter -2 does for
    // the way out.
    receiver.answers = {-7, 0};
    EXPECT_EQ(-7, SB_Query(sender.handle(), receiver.handle(), 9, 1, -2, 3, "hello"));
    const std::string long_text(100, 'x');
    EXPECT_EQ(0, SB_Query(sender.handle(), receiver.handle(), QUERY_PRESENCE, 0, 0, 0, long_text.c_str()));
    ASSERT_EQ(2u, receiver.received.size());
    ExpectQueryBytes(receiver.received[0], 9, 1, -2, 3, "hello");
    ExpectQueryBytes(receiver.received[1], QUERY_PRESENCE, 0, 0, 0, std::string(80, 'x'));
}

// Covers a null sender, a null receiver, one window in both roles, a null buffer and widths under
// 8 bits. Since 0 is also a valid answer from a receiver, the return value alone proves nothing;
// the empty capture lists show that no message went out.
TEST_F(Sending, RefusedCallsSendNothing)
{
    Fill(100);
    const HWND s = sender.handle();
    const HWND r = receiver.handle();
    EXPECT_EQ(0, SB_Query(nullptr, r, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(0, SB_Query(s, nullptr, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(0, SB_Query(r, r, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(0, SB_QueryFreeSpace(r, r));
    EXPECT_EQ(0, SB_SendBlock(nullptr, s, r, 16));
    EXPECT_EQ(0, SB_SendBlock(buffer, nullptr, r, 16));
    EXPECT_EQ(0, SB_SendBlock(buffer, s, nullptr, 16));
    EXPECT_EQ(0, SB_SendBlock(buffer, r, r, 16));
    // 4 / 8 is 0 in integer division, so a frame would have no bytes to divide the block size by.
    EXPECT_EQ(0, SB_SendBlock(buffer, s, r, 4)) << "0 bytes a frame";
    EXPECT_EQ(0, SB_SendBlock(buffer, s, r, -8));
    EXPECT_TRUE(receiver.received.empty());
    EXPECT_TRUE(sender.received.empty());
    EXPECT_EQ(100, SB_FillLevel(buffer)) << "nothing consumed";
    // The refused widths 4 and -8 must not have been left behind in the buffer's header.
    EXPECT_EQ(16, buffer->header.bits_per_sample);
}

struct BlockCase {
    int32_t waiting, bits, channels;
    int32_t frames;  // in the block
    // 336 header bytes plus frames * channels * bits / 8. For 8192 frames of 16-bit stereo that is
    // 336 + 32768 = 33104; the rows that leave frames waiting all stop at 32768 data bytes.
    uint32_t cb_data;
    double last_frame[4];  // its last frame's samples as the data part holds them (Fill's values, converted)
};

// Sample `index` of a block's data part: the byte, the 16-bit integer or the float.
double DataSample(const std::vector<uint8_t> &block, int32_t bits, int32_t index)
{
    // The index counts interleaved samples, not frames: channel ch of frame f is f * channels +
    // ch.
    const size_t at = SB_SAMPLE_HEADER_BYTES + static_cast<size_t>(index) * (bits / 8);
    // 8-bit samples are unsigned with silence near the middle of the range, which is why the small
    // values in the table read 127 and 136.
    if (bits == 8) {
        return block[at];
    }
    if (bits == 16) {
        return Field<int16_t>(block, at);
    }
    return Field<float>(block, at);
}

// The expected integers also pin down that conversion truncates: the third row's second channel is
// 100 / 65536 / 2 * 32767 = 24.9996 and must arrive as 24, not 25. The 32-bit values are exact in
// binary, so comparing them for equality is sound.
TEST_F(Sending, BlockIsTheBufferHeaderAndItsExportedFrames)
{
    // Fill's channel c of frame i is (i + 1) / 65536 * (c + 1) / 4: frame 8191 of
    // 16-bit stereo holds 0.03125 and 0.0625, 1023.97 and 2047.94 at 16 bits.
    const BlockCase cases[] = {
        {16384, 16, 2, 8192, 33104, {1023, 2047}},
        {100, 8, 1, 100, 436, {127}},
        {100, 16, 3, 100, 936, {12, 24, 37}},
        {0, 16, 2, 0, 336, {}},
        {5000, 32, 4, 2048, 33104, {0.0078125, 0.015625, 0.0234375, 0.03125}},
        {20000, 8, 1, 20000, 20336, {136}},
    };
    const Extended80 stamp = StampBytes(kStamp2024Bytes);
    for (const BlockCase &c : cases) {
        // The channel count is fixed by SB_Create, so each row needs a buffer of its own.
        SB_Destroy(&buffer);
        ASSERT_EQ(1, SB_Create(&buffer, 48000.0, c.channels));
        buffer->header.time_stamp = stamp;
        Fill(c.waiting);
        // The windows outlive the rows, so the last row's message has to go before the count of
        // one below means anything.
        receiver.received.clear();
        receiver.answers = {4242};
        EXPECT_EQ(4242, SB_SendBlock(buffer, sender.handle(), receiver.handle(), c.bits));
        ASSERT_EQ(1u, receiver.received.size());
        const CapturedMessage &block = receiver.received[0];
        const std::vector<uint8_t> &b = block.bytes;
        // Fatal on purpose: the offsets read below depend on the block having this length.
        ASSERT_EQ(c.cb_data, block.cb_data) << c.waiting << " frames at " << c.bits << "x" << c.channels;
        EXPECT_EQ(static_cast<ULONG_PTR>(COPYDATA_AUDIO_ID), block.dw_data);
        EXPECT_EQ(SAMPLE_MSG_MAGIC, Field<uint32_t>(b, SB_AT_MAGIC));
        EXPECT_EQ(336, Field<int32_t>(b, SB_AT_HEADER_SIZE));
        EXPECT_EQ(MSG_TIMED_BLOCK, Field<int32_t>(b, SB_AT_MSG_TYPE));
        EXPECT_EQ(48000.0, Field<double>(b, SB_AT_SAMPLE_RATE));
        EXPECT_EQ(c.bits, Field<int32_t>(b, SB_AT_BITS));
        EXPECT_EQ(c.channels, Field<int32_t>(b, SB_AT_CHANNELS));
        EXPECT_EQ(c.frames, Field<int32_t>(b, SB_AT_NUM_FRAMES));
        EXPECT_EQ(0, std::memcmp(b.data() + SB_AT_TIME_STAMP, buffer->header.time_stamp.bytes, EXTENDED80_BYTES));
        EXPECT_TRUE(AllZero(b, offsetof(SampleHeader, reserved_12), SB_AT_SAMPLE_RATE));
        EXPECT_TRUE(AllZero(b, offsetof(SampleHeader, reserved_32), SB_AT_NUM_FRAMES));
        EXPECT_TRUE(AllZero(b, SB_AT_AUX_WORD, SB_AT_TIME_STAMP)) << "aux_word, reserved words and info_text zero";
        EXPECT_TRUE(AllZero(b, offsetof(SampleHeader, reserved_154), SB_SAMPLE_HEADER_BYTES));
        // The test for frames guards the empty block, where (0 - 1) * channels + ch would give a
        // negative sample index.
        for (int32_t ch = 0; c.frames > 0 && ch < c.channels; ++ch) {
            EXPECT_EQ(c.last_frame[ch], DataSample(b, c.bits, (c.frames - 1) * c.channels + ch))
                << "channel " << ch << " of the last frame, " << c.bits << "x" << c.channels;
        }
        EXPECT_EQ(c.waiting - c.frames, SB_FillLevel(buffer));
    }
}

// Frames leave the ring when the block is built, whatever the receiver answers. The first call
// takes 8192 of 10000 and is answered 0, yet 1808 remain, and the second block starts at frame
// 8192 instead of repeating the first.
TEST_F(Sending, FramesOfARefusedBlockAreGoneAndTheNextBlockGoesOn)
{
    Fill(10000);  // 16-bit stereo: 8192 frames a block
    receiver.answers = {0, 57343};
    EXPECT_EQ(0, SB_SendBlock(buffer, sender.handle(), receiver.handle(), 16));
    EXPECT_EQ(1808, SB_FillLevel(buffer));
    EXPECT_EQ(57343, SB_SendBlock(buffer, sender.handle(), receiver.handle(), 16));
    ASSERT_EQ(2u, receiver.received.size());
    EXPECT_EQ(336u + 1808 * 4, receiver.received[1].cb_data);
    // Frame 8192, the first of the second block: 8193 / 65536 / 4 and / 2, times 32767.
    EXPECT_EQ(1024, Field<int16_t>(receiver.received[1].bytes, SB_SAMPLE_HEADER_BYTES));
    EXPECT_EQ(2048, Field<int16_t>(receiver.received[1].bytes, SB_SAMPLE_HEADER_BYTES + 2));
    EXPECT_EQ(0, SB_FillLevel(buffer));
}

// 24 passes the minimum of 8 bits, so a message does go out: it names the width it was asked for,
// holds 0 frames and is the 336 header bytes alone.
TEST_F(Sending, OtherWidthsOfEightBitsOrMoreAreLabelledAndCarryNothing)
{
    Fill(100);
    receiver.answers = {65535};
    EXPECT_EQ(65535, SB_SendBlock(buffer, sender.handle(), receiver.handle(), 24));
    ASSERT_EQ(1u, receiver.received.size());
    EXPECT_EQ(336u, receiver.received[0].cb_data);
    EXPECT_EQ(24, Field<int32_t>(receiver.received[0].bytes, SB_AT_BITS));
    EXPECT_EQ(0, Field<int32_t>(receiver.received[0].bytes, SB_AT_NUM_FRAMES));
    EXPECT_EQ(100, SB_FillLevel(buffer)) << "the export took nothing of that width";
}

// 5 is the first count beyond a slot. INT32_MAX times 2 bytes does not fit in 32 bits, so that
// round would expose a frame size computed before the count is checked.
TEST_F(Sending, MoreThanFourChannelsSendABareHeaderAndTakeNothing)
{
    // SB_Create stores the count it is given: a slot holds four samples, so
    // such a buffer exports nothing, and the block says so consistently.
    for (int32_t channels : {5, 7, 1000, INT32_MAX}) {
        SB_Destroy(&buffer);
        ASSERT_EQ(1, SB_Create(&buffer, 22050.0, channels));
        Fill(100);
        receiver.received.clear();
        receiver.answers = {7};
        EXPECT_EQ(7, SB_SendBlock(buffer, sender.handle(), receiver.handle(), 16)) << channels;
        ASSERT_EQ(1u, receiver.received.size());
        const CapturedMessage &block = receiver.received[0];
        EXPECT_EQ(336u, block.cb_data) << channels;
        EXPECT_EQ(channels, Field<int32_t>(block.bytes, SB_AT_CHANNELS));
        EXPECT_EQ(0, Field<int32_t>(block.bytes, SB_AT_NUM_FRAMES)) << "num_frames";
        EXPECT_EQ(16, Field<int32_t>(block.bytes, SB_AT_BITS));
        EXPECT_EQ(100, SB_FillLevel(buffer)) << "nothing consumed";
    }
}

}  // namespace

