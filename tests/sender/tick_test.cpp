// The sender's tick against a scripted receiver window of the test process.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/sb_wire.h"
#include "tests/support/stamps.h"
#include "tests/sender/sender_fixture.h"
#include "tests/sender/tone_reference.h"

namespace {

using Tick = SenderTick;

// Each row of a table runs on a fresh fixture of its own and is named for it.
constexpr auto kRowName = [](const auto &info) { return std::string(info.param.name); };

// One tick's starting conditions and the number of frames it must generate from them.
struct FramesRow {
    const char *name;
    int32_t own_waiting;   // frames already in the own ring
    int32_t free_answer;   // the receiver's free space
    int32_t option_channels;
    int32_t generated;
};

// The frames made are the least of the receiver's room (answer / channels), the own ring's free
// space and 16384; below 1024 the tick makes none. Seven channels count as four, so 65535 / 4
// gives 16383, where dividing by seven would give 9362. With 63535 frames waiting, the own ring
// has 2000 left, which is less than the receiver's 32767. An answer of -4 gives -2 frames of room,
// which is handled as no room.
const FramesRow kFramesRows[] = {
    {"Room32767IsCutTo16384", 0, 65535, -1, 16384},  // 65535 / 2
    {"Room1023IsBelow1024", 0, 2047, -1, 0},         // 2047 / 2
    {"Room1024IsJustEnough", 0, 2048, -1, 1024},     // 2048 / 2
    {"SevenChannelsDivideByTheClampedFour", 0, 65535, 7, 16383},
    {"TheOwnFreeSpaceLimits", 65535 - 2000, 65535, -1, 2000},
    {"ANegativeAnswerGivesNoRoom", 0, -4, -1, 0},
};

class TickFrames : public SenderTick, public ::testing::WithParamInterface<FramesRow> {};

TEST_P(TickFrames, GeneratedFollowBothRoomsAndTheTickBounds)
{
    const FramesRow &c = GetParam();
    StartReceiver();
    script.free_space = c.free_answer;
    opt_channels = c.option_channels;
    // Moving only write_count makes the ring look that full, because read_count stays where
    // SB_Create left it.
    sample_buffer->write_count = c.own_waiting;
    RunTick();
    EXPECT_EQ(c.own_waiting + c.generated, sample_buffer->write_count);
    const bool sent = c.generated > 0;
    EXPECT_EQ(sent ? 1 : 0, tx_count);
    if (!sent) {
        EXPECT_STREQ("", status_text[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Tick, TickFrames, ::testing::ValuesIn(kFramesRows), kRowName);

struct OrderRow {
    const char *name;
    int32_t option_channels, option_rate, free_answer;
    std::vector<std::string> kinds;
};

// An option above zero fixes its value and saves that query; -1 and 0 both leave it to the
// receiver. Free space is asked for in each row, after the stream's shape, and the block comes
// last. In the final row 100 / 2 = 50 frames is under the 1024 minimum, so the sequence ends with
// Q4.
const OrderRow kOrderRows[] = {
    {"NothingFixed", -1, -1, 65535, {"Q1", "Q2", "Q4", "B"}},
    {"ChannelsFixed", 2, -1, 65535, {"Q2", "Q4", "B"}},
    {"RateFixedChannelsZero", 0, 48000, 65535, {"Q1", "Q4", "B"}},
    {"BothFixed", 1, 48000, 65535, {"Q4", "B"}},
    {"NoRoomForABlock", -1, -1, 100, {"Q1", "Q2", "Q4"}},
};

class TickMessages : public SenderTick, public ::testing::WithParamInterface<OrderRow> {};

TEST_P(TickMessages, GoOutInTheirOrder)
{
    const OrderRow &c = GetParam();
    StartReceiver();
    opt_channels = c.option_channels;
    opt_sample_rate = c.option_rate;
    script.free_space = c.free_answer;
    RunTick();
    EXPECT_EQ(c.kinds, Kinds());
    for (const CapturedMessage &message : receiver->received) {
        // WM_COPYDATA carries the sending window in wParam, and that has to be the window passed
        // to OnSendTimer.
        EXPECT_EQ(own->handle(), message.sender);
    }
}

INSTANTIATE_TEST_SUITE_P(Tick, TickMessages, ::testing::ValuesIn(kOrderRows), kRowName);

struct StatusRow {
    const char *name;
    int32_t option_channels, option_rate;
    ReceiverScript answers;
    const char *line0;
    const char *line1;
};

const StatusRow kStatusRows[] = {
    {"Asked", -1, -1, {2, 22050, 65535, 57343}, "BufSpace=057343  TxCount=1     ",
     "2 channels [var], 22050 samples/s [var]  "},
    {"Fixed", 1, 48000, {2, 22050, 65535, 65535}, "BufSpace=065535  TxCount=1     ",
     "1 channels [fix], 48000 samples/s [fix]  "},
    {"FailedQueries", -1, -1, {0, 0, 65535, 1}, "BufSpace=000001  TxCount=1     ",
     "0 channels [var], 0 samples/s [var]  "},
    {"RefusedBlock", -1, -1, {2, 22050, 65535, 0}, "BufSpace=000000  TxCount=1     ",
     "2 channels [var], 22050 samples/s [var]  "},
    {"NegativeAnswer", -1, -1, {2, 22050, 65535, -1}, "BufSpace=-00001  TxCount=1     ",
     "2 channels [var], 22050 samples/s [var]  "},
    {"MoreThanFourChannels", -1, -1, {5, 44100, 65535, 7}, "BufSpace=000007  TxCount=1     ",
     "5 channels [var], 44100 samples/s [var]  "},
    {"NoRoom", -1, -1, {2, 22050, 10, 7}, "", "2 channels [var], 22050 samples/s [var]  "},
};

class TickStatus : public SenderTick, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(TickStatus, LinesOfEachOutcome)
{
    const StatusRow &c = GetParam();
    StartReceiver();
    opt_channels = c.option_channels;
    opt_sample_rate = c.option_rate;
    script = c.answers;
    RunTick();
    EXPECT_STREQ(c.line0, status_text[0]);
    EXPECT_STREQ(c.line1, status_text[1]);
    EXPECT_STREQ("", status_text[2]);
    EXPECT_STREQ("", status_text[3]);
}

INSTANTIATE_TEST_SUITE_P(Tick, TickStatus, ::testing::ValuesIn(kStatusRows), kRowName);

// The first tick gets 0 for both queries and must leave the buffer's two channels and 48000 in
// place. The second gets 5 and 44100, which must arrive in the buffer as 4 and 44100.
TEST_F(Tick, FailedQueriesKeepTheBuffersStreamAndClampedCountsApply)
{
    StartReceiver();
    // 48000 differs from both the creation rate and the scripted rates, so finding it after the
    // tick proves that it was kept.
    SB_SetSampleRate(sample_buffer, 48000.0);
    script.channels = 0;
    script.sample_rate = 0;
    RunTick();
    EXPECT_EQ(2, SB_GetChannels(sample_buffer));
    EXPECT_EQ(48000.0, SB_GetSampleRate(sample_buffer));
    script.channels = 5;
    script.sample_rate = 44100;
    RunTick();
    EXPECT_EQ(4, SB_GetChannels(sample_buffer));
    EXPECT_EQ(44100.0, SB_GetSampleRate(sample_buffer));
}

TEST_F(Tick, WithoutReceiverOrBufferNothingIsAskedOrMade)
{
    std::strcpy(status_text[1], "left from before");
    RunTick();  // no window of the class exists
    EXPECT_STREQ("Can't find window \"TQuenrith\" ! ", status_text[0]);
    EXPECT_STREQ("", status_text[1]);
    EXPECT_EQ(0, sample_buffer->write_count);
    EXPECT_EQ(0.0, mod_phase);
    EXPECT_EQ(0, tx_count);

    StartReceiver();
    // A missing buffer is reported with the same text as a missing window, and the receiver that
    // does exist must not be sent even a query.
    SB_Destroy(&sample_buffer);
    RunTick();
    EXPECT_STREQ("Can't find window \"TQuenrith\" ! ", status_text[0]);
    EXPECT_TRUE(receiver->received.empty());
}

TEST_F(Tick, BusyOrPausedTicksReturnAtOnce)
{
    StartReceiver();
    for (int32_t *flag : {&tick_busy, &paused}) {
        *flag = 1;
        std::strcpy(status_text[0], "as drawn last");
        RunTick();
        EXPECT_STREQ("as drawn last", status_text[0]);
        EXPECT_TRUE(receiver->received.empty());
        EXPECT_EQ(0, sample_buffer->write_count);
        *flag = 0;
    }
    EXPECT_EQ(0.0, carrier_phase);
    RunTick();
    // Four messages are one full tick: Q1, Q2, Q4 and B.
    EXPECT_EQ(4u, receiver->received.size()) << "released, the next tick runs";
}

// tx_count counts blocks sent, not blocks accepted: two answers of 0 still bring it to 2.
TEST_F(Tick, EveryBlockCountsRefusedOrNot)
{
    StartReceiver();
    script.block_answer = 0;
    RunTick();
    RunTick();
    EXPECT_EQ(2, tx_count);
    EXPECT_STREQ("BufSpace=000000  TxCount=2     ", status_text[0]);
}

TEST_F(Tick, TheStampAdvancesBeforeTheBlockGoesOutAndTheBlockCarriesIt)
{
    StartReceiver();
    // 16384 / 2 = 8192 frames, all of which fit in one block, so the frames generated and the
    // frames sent are equal here.
    script.free_space = 16384;  // room 8192 at two channels
    const Extended80 start = StampBytes(kStamp2024Bytes);
    sample_buffer->header.time_stamp = start;
    RunTick();
    ASSERT_EQ(8192, sample_buffer->write_count);
    // start + 8192 / 22050, the quotient and the sum each rounded to 64 bits
    const Extended80 advanced = StampBytes({0x14, 0x95, 0x2f, 0x52, 0xe2, 0xf3, 0xc0, 0xcb, 0x1d, 0x40});
    // Comparing the ten bytes catches a difference in the last bit, which a comparison after
    // conversion to double could lose.
    EXPECT_EQ(0, std::memcmp(advanced.bytes, sample_buffer->header.time_stamp.bytes, 10))
        << "advanced by 8192 / 22050 s";
    ASSERT_EQ("B", Kind(receiver->received.back()));
    EXPECT_EQ(8192, BlockFrames(receiver->received.back()));
    EXPECT_EQ(0, std::memcmp(advanced.bytes, receiver->received.back().bytes.data() + SB_AT_TIME_STAMP, EXTENDED80_BYTES))
        << "the block carries the advanced stamp";
}

// 16384 generated, 8192 sent: the block still carries the stamp past all 16384
// frames of the tick, however many of them it holds.
TEST_F(Tick, TheBlockCarriesTheStampPastEveryFrameOfItsTick)
{
    StartReceiver();
    sample_buffer->header.time_stamp = StampBytes(kStamp2024Bytes);
    // The default free space gives 65535 / 2 = 32767 frames, cut to 16384, while the block takes
    // just 8192 of them. The stamp therefore follows the frames generated, not those sent.
    RunTick();
    ASSERT_EQ(16384, sample_buffer->write_count);
    ASSERT_EQ(8192, BlockFrames(receiver->received.back()));
    const Extended80 past_tick = StampBytes({0x4e, 0x5b, 0x67, 0x10, 0xe3, 0xf3, 0xc0, 0xcb, 0x1d, 0x40});  // + 16384 / 22050
    EXPECT_EQ(0, std::memcmp(past_tick.bytes, receiver->received.back().bytes.data() + SB_AT_TIME_STAMP, EXTENDED80_BYTES))
        << "stamp of a tick that generated 16384 frames";
    // 4097 / 2 rounds down to 2048. The second stamp thus lies 16384 + 2048 = 18432 frames past
    // the start, added in two steps that are each rounded.
    script.free_space = 2048 * 2 + 1;  // the next tick generates 2048
    RunTick();
    ASSERT_EQ(16384 + 2048, sample_buffer->write_count);
    const Extended80 second = StampBytes({0xdd, 0x4c, 0xf5, 0x3f, 0xe3, 0xf3, 0xc0, 0xcb, 0x1d, 0x40});  // + 2048 / 22050
    EXPECT_EQ(0, std::memcmp(second.bytes, receiver->received.back().bytes.data() + SB_AT_TIME_STAMP, EXTENDED80_BYTES))
        << "the next tick's stamp: the last one plus its own 2048 frames";
}

TEST_F(Tick, WritePositionWrapsAndSilentChannelsStaySilent)
{
    StartReceiver();
    opt_channels = 4;
    // Equal counts mean an empty ring, so its free space does not limit the tick although the
    // position is already high.
    sample_buffer->write_count = 65000;
    sample_buffer->read_count = 65000;
    RunTick();
    ASSERT_EQ(65000 + 16383, sample_buffer->write_count);  // room 65535 / 4
    // Starts with both phases at zero, as SetUp leaves the sender's, so the two run in step from
    // the first frame.
    ToneReference reference;
    for (int64_t frame = 65000; frame < sample_buffer->write_count; ++frame) {
        float left, right;
        reference.Next(22050.0, &left, &right);
        // The counts run on past the ring's end, here to 81383; only the index is masked.
        const float *slot = sample_buffer->ring[frame & SB_RING_MASK];
        // The comparison is exact, so the generator and ToneReference must do the same arithmetic
        // in the same order and precision; even a harmless-looking regrouping of either can fail
        // here.
        ASSERT_EQ(left, slot[0]) << "frame " << frame;
        ASSERT_EQ(right, slot[1]) << "frame " << frame;
        // Only channels 0 and 1 carry the tone; the other two slots must be written as zero.
        ASSERT_EQ(0.0f, slot[2]);
        ASSERT_EQ(0.0f, slot[3]);
    }
}

// Neither a paused tick nor one without a receiver may move the phases, so the tone resumes where
// it stopped instead of jumping.
TEST_F(Tick, PhasesRunOnThroughPausesAndMissingReceivers)
{
    StartReceiver();
    RunTick();
    const double modulation = mod_phase;
    const double carrier = carrier_phase;
    paused = 1;
    RunTick();
    paused = 0;
    // Destroys the window, so the next tick fails to find the class; StartReceiver below registers
    // it again.
    receiver.reset();
    RunTick();
    EXPECT_EQ(modulation, mod_phase);
    EXPECT_EQ(carrier, carrier_phase);
    StartReceiver();
    RunTick();
    EXPECT_NE(modulation, mod_phase) << "the next generated frames go on from there";
}

}  // namespace
