// The answers that keep the receiver's ring near a target delay (/latency=):
// what the sender is told of the room, against the fill, the rate and the
// channel count, and a sender and consumer run tick by tick on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "messaging/sb_buffer.h"
#include "messaging/sb_incoming.h"
#include "messaging/sb_latency.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_send.h"
#include "messaging/sb_wire_build.h"

namespace {

struct Ring {
    SampleBuffer *buffer = nullptr;
    SbLatencyTarget target;

    Ring(double asked_ms, double rate, int32_t channels, int32_t fill)
    {
        target.asked_ms = asked_ms;
        EXPECT_EQ(1, SB_Create(&buffer, rate, channels));
        if (fill > 0) {
            BlockSpec block;
            block.sample_rate = rate;
            block.channels = channels;
            block.frames = fill;
            EXPECT_GT(Send(BuildBlock(block)).first, 0);
        }
        EXPECT_EQ(fill, SB_FillLevel(buffer));
    }
    ~Ring() { SB_Destroy(&buffer); }

    // SB_OnCopyData's answer and the one given in its place.
    std::pair<int32_t, int32_t> Send(std::vector<uint8_t> message)
    {
        COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(message.size()), message.data()};
        const int32_t answer = SB_OnCopyData(buffer, &envelope);
        return {answer, sb_latency_answer(&target, buffer, sb_incoming_read(envelope), answer)};
    }

    // Takes frames out, as a consumer does.
    void Consume(int32_t frames)
    {
        std::vector<float> samples(static_cast<size_t>(frames));
        EXPECT_EQ(frames, SB_ReadFloat(buffer, frames, samples.data(), nullptr));
    }
};

BlockSpec Block(double rate, int32_t channels, int32_t frames, int32_t bits = 16)
{
    BlockSpec block;
    block.sample_rate = rate;
    block.channels = channels;
    block.frames = frames;
    block.bits = bits;
    return block;
}

TEST(Latency, TheFloorIsATickAndALateTicksMarginAndBelow20480ATicksLeastFramesMore)
{
    EXPECT_DOUBLE_EQ(80.0, sb_latency_floor_ms(22050.0));    // 1764 frames
    EXPECT_DOUBLE_EQ(80.0, sb_latency_floor_ms(48000.0));    // 3840
    EXPECT_DOUBLE_EQ(208.0, sb_latency_floor_ms(8000.0));    // 640 + 1024
    EXPECT_NEAR(172.88, sb_latency_floor_ms(11025.0), 0.01); // 882 + 1024
    EXPECT_NEAR(80.0, sb_latency_floor_ms(20480.0), 0.05);   // 1639: a tick is the least frames
}

TEST(Latency, TheRoomBelowTheTargetIsAnsweredInTheSendersUnits)
{
    struct Case {
        double asked_ms;
        double rate;
        int32_t channels;
        int32_t fill;  // stored by a block of the ring's channel count, which the sender then has
        std::vector<uint8_t> message;
        int32_t expected;
    };
    const Case cases[] = {
        // free-space queries: (target - fill) x channels; the target in whole frames, rounded down
        {150, 22050, 2, 1, BuildQuery(QUERY_FREE_SPACE), 3306 * 2},
        {150, 22050, 2, 3000, BuildQuery(QUERY_FREE_SPACE), 307 * 2},
        {150, 22050, 2, 3307, BuildQuery(QUERY_FREE_SPACE), 0},
        {150, 22050, 2, 5000, BuildQuery(QUERY_FREE_SPACE), 0},  // above the target: no room, never less
        {150, 22050, 4, 1000, BuildQuery(QUERY_FREE_SPACE), 2307 * 4},
        {150, 22050, 1, 1000, BuildQuery(QUERY_FREE_SPACE), 2307},
        {150, 48000, 2, 1, BuildQuery(QUERY_FREE_SPACE), 7199 * 2},
        {250, 8000, 2, 1, BuildQuery(QUERY_FREE_SPACE), 1999 * 2},
        // no block yet: the room for one channel, which no sender makes more of than the room
        {150, 22050, 2, 0, BuildQuery(QUERY_FREE_SPACE), 3307},
        {150, 22050, 4, 0, BuildQuery(QUERY_FREE_SPACE), 3307},
        // below the floor: the floor
        {50, 22050, 2, 1, BuildQuery(QUERY_FREE_SPACE), 1763 * 2},
        {150, 8000, 2, 1, BuildQuery(QUERY_FREE_SPACE), 1663 * 2},
        {50, 48000, 2, 1, BuildQuery(QUERY_FREE_SPACE), 3839 * 2},
        // less room than a tick's least frames: those frames when the ring would not last until
        // the next tick (below 80 ms, 1764 frames, at 22050), else the room
        {100, 22050, 2, 1500, BuildQuery(QUERY_FREE_SPACE), 1024 * 2},
        {100, 22050, 2, 1763, BuildQuery(QUERY_FREE_SPACE), 1024 * 2},
        {100, 22050, 2, 1764, BuildQuery(QUERY_FREE_SPACE), 441 * 2},
        {100, 22050, 2, 2205, BuildQuery(QUERY_FREE_SPACE), 0},
        {100, 22050, 2, 1000, BuildBlock(Block(22050, 2, 1000)), 205 * 2},  // a block's room as it is
        // never more than one block of the stream's format carries (8192 frames of
        // 16-bit stereo, 4096 with 4 channels, 2048 of 32-bit with 4), even for a
        // target beyond the ring
        {1e6, 22050, 2, 1000, BuildQuery(QUERY_FREE_SPACE), 8192 * 2},
        {1e6, 22050, 4, 1000, BuildQuery(QUERY_FREE_SPACE), 4096 * 4},
        {500, 22050, 2, 1, BuildQuery(QUERY_FREE_SPACE), 8192 * 2},
        {150, 22050, 4, 1000, BuildBlock(Block(22050, 4, 100, 32)), 2048 * 4},
        {1e6, 22050, 1, 60000, BuildQuery(QUERY_FREE_SPACE), 5535},  // the free room below a block
        // blocks: the room after the frames were stored, in the block's channels; a block taken in
        // is answered at least 1 (0 tells the sender it was refused)
        {150, 22050, 2, 1000, BuildBlock(Block(22050, 2, 1000)), 1307 * 2},
        {150, 22050, 2, 1000, BuildBlock(Block(22050, 4, 1000)), 1307 * 4},
        {150, 22050, 2, 1000, BuildBlock(Block(22050, 1, 1000)), 1307},
        {150, 22050, 2, 1000, BuildBlock(Block(22050, 2, 2307)), 1},
        {150, 22050, 2, 1000, BuildBlock(Block(22050, 2, 3000)), 1},
        // a width no writer stores: the free room below the target, unchanged by the block
        {150, 22050, 2, 1000, BuildBlock(Block(22050, 2, 100, 24)), 2307 * 2},
        // a block of another rate: the target at the block's rate
        {150, 22050, 2, 1000, BuildBlock(Block(48000, 2, 1000)), (7200 - 2000) * 2},
        // other queries and no target: as SB_OnCopyData answered
        {150, 22050, 2, 1000, BuildQuery(QUERY_FILL_LEVEL), 1000},
        {150, 22050, 2, 1000, BuildQuery(QUERY_PRESENCE), 1},
        {150, 22050, 2, 1000, BuildQuery(QUERY_SAMPLE_RATE), 22050},
        {0, 22050, 2, 1000, BuildQuery(QUERY_FREE_SPACE), 64535},
        {0, 22050, 2, 1000, BuildBlock(Block(22050, 2, 1000)), 63535},
        // rates that are no number of frames a second: as SB_OnCopyData answered
        {150, std::numeric_limits<double>::quiet_NaN(), 2, 1000, BuildQuery(QUERY_FREE_SPACE), 64535},
        {150, std::numeric_limits<double>::infinity(), 2, 1000, BuildQuery(QUERY_FREE_SPACE), 64535},
        {150, 1e300, 2, 1000, BuildQuery(QUERY_FREE_SPACE), 64535},
    };
    for (const Case &c : cases) {
        const size_t index = static_cast<size_t>(&c - cases);
        Ring ring(c.asked_ms, c.rate, c.channels, c.fill);
        EXPECT_EQ(c.expected, ring.Send(c.message).second) << "case " << index;
    }
}

TEST(Latency, ARefusedBlockStaysRefused)
{
    Ring ring(150, 22050, 2, 65000);
    const auto [answer, given] = ring.Send(BuildBlock(Block(22050, 2, 1000)));
    EXPECT_EQ(0, answer);
    EXPECT_EQ(0, given);
}

TEST(Latency, ABlockCutShortOfItsHeaderIsNoBlock)
{
    // Only the bytes that came are read: 12 bytes of a block say its type and
    // nothing of its channels, and it does not count as the block that
    // follows an offer (the next query figures a channel more).
    for (const int32_t type : {MSG_LONG_BLOCK, MSG_SHORT_BLOCK, MSG_TIMED_BLOCK}) {
        Ring ring(150, 22050, 2, 0);
        EXPECT_GE(ring.Send(BuildQuery(QUERY_FREE_SPACE)).second, MIN_TICK_FRAMES) << "type " << type;
        BlockSpec spec = Block(22050, 2, 100);
        spec.msg_type = type;
        std::vector<uint8_t> cut = BuildBlock(spec);
        cut.resize(SB_TYPE_BYTES);
        cut.shrink_to_fit();
        EXPECT_EQ((std::pair<int32_t, int32_t>{0, 0}), ring.Send(cut)) << "type " << type;
        EXPECT_EQ(0, ring.target.sender_channels) << "type " << type;
        ring.Send(BuildQuery(QUERY_FREE_SPACE));
        EXPECT_EQ(1, ring.target.missed) << "type " << type;
    }
}

TEST(Latency, TheFloorIsToldAtTheRateOfABlockNotOfTheFirstQueries)
{
    // The buffer starts at 22050 (where 150 ms is above the floor); the
    // stream is at 8000, where the floor is 208 ms.
    Ring ring(150, 22050, 2, 0);
    ring.Send(BuildQuery(QUERY_FREE_SPACE));
    EXPECT_FALSE(ring.target.raised);
    EXPECT_DOUBLE_EQ(3307 / 22.05, ring.target.held_ms);
    ring.Send(BuildBlock(Block(8000, 2, 1024)));
    EXPECT_TRUE(ring.target.raised);
    EXPECT_DOUBLE_EQ(208.0, ring.target.held_ms);
    EXPECT_DOUBLE_EQ(8000.0, ring.target.held_rate);

    // Queries alone never tell it: at the rate the buffer started with the
    // stream may never run.
    Ring queried(50, 22050, 2, 0);
    queried.Send(BuildQuery(QUERY_FREE_SPACE));
    EXPECT_FALSE(queried.target.raised);
    EXPECT_DOUBLE_EQ(80.0, queried.target.held_ms);
}

TEST(Latency, TheTargetIsRaisedToTheFloorAndCutToWhatTheRingHolds)
{
    struct Case {
        double asked_ms;
        double output_ms;  // of it, what the output holds after the ring
        double rate;
        int64_t frames;    // of the ring
        bool raised;
        bool cut;
    };
    const Case cases[] = {
        {150, 0, 22050, 3307, false, false},
        {50, 0, 22050, 1764, true, false},
        {150, 60, 22050, 1984, false, false},  // 90 ms in the ring
        {150, 60, 48000, 4320, false, false},
        {100, 60, 22050, 1764, true, false},  // 40 ms: below the ring's floor
        {150, 70, 22050, 1764, false, false}, // 80 ms: the floor itself
        {2972, 0, 22050, 65532, false, false},
        {2973, 0, 22050, 65535, false, true},  // 65554 frames asked
        {5000, 0, 22050, 65535, false, true},
        {1e6, 0, 48000, 65535, false, true},
    };
    for (const Case &c : cases) {
        const SbLatencyHeld held = sb_latency_held(c.asked_ms, c.output_ms, c.rate);
        EXPECT_EQ(c.frames, held.frames) << c.asked_ms << " ms at " << c.rate;
        EXPECT_DOUBLE_EQ(1000.0 * static_cast<double>(c.frames) / c.rate + c.output_ms, held.ms) << c.asked_ms;
        EXPECT_EQ(c.raised, held.raised) << c.asked_ms;
        EXPECT_EQ(c.cut, held.cut) << c.asked_ms;
    }
    // The target told is the one held: what the ring can hold, not what was asked.
    Ring ring(5000, 22050, 2, 1000);
    ring.Send(BuildQuery(QUERY_FREE_SPACE));
    EXPECT_TRUE(ring.target.cut);
    EXPECT_DOUBLE_EQ(65535 / 22.05, ring.target.held_ms);
}

// The sender's ticks as far as the room goes: it asks the channel count
// (unless its own is fixed), the free space, divides the room by its channel
// count, makes at most 16384 frames and nothing below 1024, and sends what
// waits, a full block of its width at most; between two ticks the consumer
// takes the stream as it plays, in 5 ms steps. One tick in seven is lost (a
// timer message that comes late merges with the next), or comes `late_ms`
// late.
struct TickSender {
    int32_t channels = 0;  // 0: asks the receiver's
    int32_t bits = 16;
    double late_ms = 0;    // 0: one tick in seven is lost
};

struct TickResult {
    int32_t most_waiting = 0;
    int32_t least_waiting = std::numeric_limits<int32_t>::max();  // after the first block
    int32_t blocks = 0;
    int32_t first_block_tick = -1;
    int32_t first_block_frames = 0;
};

TickResult RunTicks(double asked_ms, double rate, int32_t ring_channels, int32_t ticks, TickSender sender = {})
{
    Ring ring(asked_ms, rate, ring_channels, 0);
    int64_t backlog = 0;
    double consumed_due = 0.0;
    TickResult result;
    for (int32_t tick = 0; tick < ticks; ++tick) {
        const bool odd = tick % 7 == 3;
        const bool lost = odd && sender.late_ms == 0;
        int32_t channels = sender.channels;
        if (!lost && channels == 0) {
            channels = ring.Send(BuildQuery(QUERY_CHANNELS)).second;
        }
        const int32_t room = lost ? 0 : ring.Send(BuildQuery(QUERY_FREE_SPACE)).second / channels;
        const int64_t made = std::min<int64_t>({room, 16384, 65535 - backlog});
        if (made >= 1024 && !lost) {
            backlog += made;
            const int32_t full_block = SB_BLOCK_DATA_BYTES / (sender.bits / 8 * channels);
            const auto frames = static_cast<int32_t>(std::min<int64_t>(backlog, full_block));
            const auto [taken, answered] = ring.Send(BuildBlock(Block(rate, channels, frames, sender.bits)));
            EXPECT_GT(taken, 0);
            EXPECT_GT(answered, 0) << "a block taken in is never answered 0";
            backlog -= frames;
            if (result.blocks++ == 0) {
                result.first_block_tick = tick;
                result.first_block_frames = frames;
            }
        }
        // Until the next tick: 50 ms, and a late tick's lateness more (and less after it).
        const bool next_late = (tick + 1) % 7 == 3 && sender.late_ms > 0;
        const bool late = odd && sender.late_ms > 0;
        const auto steps = static_cast<int>(10 + (next_late ? sender.late_ms / 5 : 0) - (late ? sender.late_ms / 5 : 0));
        for (int step = 0; step < steps; ++step) {
            if (result.blocks > 0) {
                result.most_waiting = std::max(result.most_waiting, SB_FillLevel(ring.buffer));
                result.least_waiting = std::min(result.least_waiting, SB_FillLevel(ring.buffer));
            }
            consumed_due += rate / SB_LATENCY_TICKS_PER_SECOND / 10;
            const auto due = static_cast<int32_t>(std::min<double>(consumed_due, SB_FillLevel(ring.buffer)));
            ring.Consume(due);
            consumed_due -= due;
        }
    }
    return result;
}

// A sender whose channel count is not the ring's: it starts within a few
// ticks and its first block holds no more than the target.
TEST(Latency, ASenderOfAnotherChannelCountStartsWithoutOvershoot)
{
    struct Case {
        const char *what;
        double rate;
        int32_t ring_channels;
        TickSender sender;
    };
    const Case cases[] = {
        {"/ch=1 against a 4-channel 32-bit sender", 22050, 1, {4, 32}},
        {"/sr=8000 against a 4-channel 32-bit sender", 8000, 2, {4, 32}},
        {"/sr=8000 against a 1-channel sender", 8000, 2, {1, 16}},
        {"a 1-channel sender to 4 channels at 48000", 48000, 4, {1, 16}},
        {"a 2-channel sender to 4 channels", 22050, 4, {2, 8}},
        {"a sender that asks the channel count", 22050, 2, {0, 16}},
        {"a sender that asks the channel count, at 8000", 8000, 2, {0, 16}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const TickResult result = RunTicks(150, c.rate, c.ring_channels, 100, c.sender);
        const int64_t target = sb_latency_held(150, 0, c.rate).frames;
        ASSERT_GT(result.blocks, 0) << "never started";
        EXPECT_LE(result.first_block_tick, 4) << "started late";
        EXPECT_LE(result.first_block_frames, target) << "the first block beyond the target";
        EXPECT_LE(result.most_waiting, target);
        if (c.sender.channels == 0) {
            EXPECT_EQ(0, result.first_block_tick) << "a sender that asks starts on its first tick";
        }
    }
}

TEST(Latency, AtTheFloorTheRingNeitherRunsDryNorHoldsMoreThanTheTarget)
{
    for (double rate : {8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 96000.0}) {
        for (int32_t channels : {1, 2, 4}) {
            if (rate > SB_LATENCY_TICKS_PER_SECOND * (SB_BLOCK_DATA_BYTES / (2 * channels))) {
                continue;  // more than a block a tick carries: the ring runs dry at any target
            }
            // At the floor a tick may come late by the margin, less a read of the consumer.
            const TickResult floor = RunTicks(1.0, rate, channels, 400, {0, 16, 20});
            const auto held = static_cast<int32_t>(std::lround(sb_latency_floor_ms(rate) * rate / 1000.0));
            EXPECT_GT(floor.least_waiting, 0) << rate << " samples/s, " << channels << " channels";
            // The tick after a late one may find less room than a tick's least frames and
            // is given them: the ring holds up to that many frames above the target, once.
            EXPECT_LE(floor.most_waiting, held + MIN_TICK_FRAMES) << rate << " samples/s, " << channels << " channels";
            EXPECT_GT(floor.blocks, 0) << rate;  // so that the ring had frames to run dry of
            const TickResult asked = RunTicks(250.0, rate, channels, 400);
            EXPECT_GT(asked.blocks, 0) << rate;
            EXPECT_GT(asked.least_waiting, 0) << rate;
            EXPECT_LE(asked.most_waiting, std::max(held, static_cast<int32_t>(rate / 4))) << rate;
        }
    }
}

}  // namespace
