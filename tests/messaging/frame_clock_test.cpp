// The frame clock against streams made the way the sender makes them: a
// running stamp advanced by each tick's frames before the tick's one block,
// blocks of at most 32768 data bytes, what does not fit waiting for the next
// tick. Each received frame's own time is then known exactly: the start plus
// the frames generated before it over the rate.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "messaging/sb_callback.h"
#include "messaging/sb_formats.h"
#include "messaging/sb_frame_clock.h"
#include "tests/support/stamps.h"

namespace {

const Extended80 kStart = StampBytes(kStamp2024Bytes);

// Frames a generated frame lies from its own time as the clock gives it.
double FramesOff(const SbClockTime &time, int64_t frame, int64_t generated_before, double rate)
{
    const Extended80 truth = UTL_Ext80Advance(kStart, generated_before, rate);
    return UTL_Ext80ToDouble(UTL_Ext80Sub(sb_clock_frame_time(time, frame), truth)) * rate;
}

// The sender's side of a stream, tick by tick.
struct SenderModel {
    double rate = 22050.0;
    int32_t bits = 16;
    int32_t channels = 2;
    Extended80 stamp = kStart;
    int64_t generated = 0;
    int64_t waiting = 0;
    int64_t received = 0;  // frames the receiver stored: the next block's first frame
    int64_t lost = 0;      // frames of refused blocks

    int64_t FullFrames() const { return 32768 / ((bits / 8) * channels); }

    // One tick of `frames` frames: the block it sends, as the receiver notes it.
    SbClockBlock Tick(int64_t frames, bool refused = false)
    {
        generated += frames;
        waiting += frames;
        stamp = UTL_Ext80Advance(stamp, frames, rate);
        const int64_t sent = std::min(waiting, FullFrames());
        waiting -= sent;
        SbClockBlock block;
        block.msg_type = MSG_TIMED_BLOCK;
        block.sample_rate = rate;
        block.bits_per_sample = bits;
        block.channels = channels;
        block.first_frame = received;
        block.frames_carried = sent;
        block.frames_stored = refused ? 0 : sent;
        block.stamp = stamp;
        if (refused) {
            lost += sent;
        } else {
            received += sent;
        }
        return block;
    }
};

TEST(FrameClock, ABacklogAtTheStartIsEstimatedUntilABlockTakesAll)
{
    // The sender's first ticks make 16384 frames where a block carries 8192:
    // a backlog builds, then 1100-frame ticks work it off.
    SenderModel sender;
    SbFrameClock clock;
    int64_t estimates = 0;
    bool exact_seen = false;
    for (int tick = 0; tick < 40; ++tick) {
        const SbClockBlock block = sender.Tick(tick < 4 ? 16384 : 1100);
        const SbClockTime time = sb_clock_take(&clock, block);
        const double off = FramesOff(time, block.first_frame, block.first_frame, sender.rate);
        if (time.kind == SB_TIME_ESTIMATE) {
            ASSERT_FALSE(exact_seen) << "tick " << tick << ": an exact clock became an estimate";
            EXPECT_GT(off, -1e-3) << "tick " << tick << ": an estimate lies before the true time";
            ++estimates;
        } else {
            ASSERT_EQ(SB_TIME_EXACT, time.kind) << "tick " << tick;
            exact_seen = true;
            EXPECT_NEAR(0.0, off, 1e-3) << "tick " << tick;
        }
        EXPECT_EQ(1u, time.model) << "one model holds the whole stream";
    }
    EXPECT_GT(estimates, 3);
    EXPECT_TRUE(exact_seen);
    EXPECT_EQ(0, sender.waiting);
}

TEST(FrameClock, FramesLostToARefusalMoveTheOriginByThem)
{
    SenderModel sender;
    SbFrameClock clock;
    for (int tick = 0; tick < 5; ++tick) {
        sb_clock_take(&clock, sender.Tick(1100));
    }
    EXPECT_EQ(SB_TIME_NONE, sb_clock_take(&clock, sender.Tick(1100, true)).kind);
    for (int tick = 0; tick < 5; ++tick) {
        const SbClockBlock block = sender.Tick(1100);
        const SbClockTime time = sb_clock_take(&clock, block);
        ASSERT_EQ(SB_TIME_EXACT, time.kind);
        EXPECT_EQ(2u, time.model);
        // Received frame j was generated as frame j + 1100.
        EXPECT_NEAR(0.0, FramesOff(time, block.first_frame, block.first_frame + sender.lost, sender.rate), 1e-3);
    }
}

// What each case does to the stream after ten steady ticks, and what the
// next block's frames are told.
struct Disturbance {
    const char *what;
    void (*apply)(SenderModel &sender, SbClockBlock &block);
    int32_t kind;       // of the disturbed block
    bool new_model;     // the block after it belongs to a model of its own
};

const Disturbance kDisturbances[] = {
    {"a steady block", [](SenderModel &, SbClockBlock &) {}, SB_TIME_EXACT, false},
    {"a new rate", [](SenderModel &, SbClockBlock &block) { block.sample_rate = 44100.0; }, SB_TIME_EXACT, true},
    {"a new width", [](SenderModel &, SbClockBlock &block) { block.bits_per_sample = 32; }, SB_TIME_EXACT, true},
    {"frames without a stamp (type 1)", [](SenderModel &, SbClockBlock &block) { block.msg_type = MSG_LONG_BLOCK; },
     SB_TIME_NONE, true},
    {"notes lost before it", [](SenderModel &, SbClockBlock &block) { block.records_lost_before = true; },
     SB_TIME_EXACT, true},
    {"a stamp half a frame off",
     [](SenderModel &sender, SbClockBlock &block) {
         block.stamp = UTL_Ext80AddDouble(block.stamp, 0.5 / sender.rate);
         sender.stamp = block.stamp;
     },
     SB_TIME_EXACT, true},
    {"a NaN stamp", [](SenderModel &, SbClockBlock &block) { block.stamp = UTL_Ext80FromDouble(std::nan("")); },
     SB_TIME_NONE, true},
    {"an infinite stamp",
     [](SenderModel &, SbClockBlock &block) { block.stamp = UTL_Ext80FromDouble(HUGE_VAL); }, SB_TIME_NONE, true},
    {"a rate of 0", [](SenderModel &, SbClockBlock &block) { block.sample_rate = 0.0; }, SB_TIME_NONE, true},
    // The stamps' one rule of what a time is: an encoding no arithmetic makes is none.
    {"a pseudo-denormal stamp",
     [](SenderModel &, SbClockBlock &block) {
         block.stamp = Extended80{};
         block.stamp.bytes[7] = 0x80;  // exponent field 0, integer bit set
     },
     SB_TIME_NONE, true},
    {"an unnormal stamp", [](SenderModel &, SbClockBlock &block) { block.stamp.bytes[7] &= 0x7F; }, SB_TIME_NONE,
     true},
    // The one tolerance: a thousandth of a frame and two units in the last
    // place (2.6e-6 frames at 22050 for a stamp of 2024), no more.
    {"a stamp 1.0128 thousandths of a frame off",
     [](SenderModel &sender, SbClockBlock &block) {
         block.stamp = UTL_Ext80AddDouble(block.stamp, 1.0128e-3 / sender.rate);
         sender.stamp = block.stamp;
     },
     SB_TIME_EXACT, true},
    {"a stamp 0.999 thousandths of a frame off",
     [](SenderModel &sender, SbClockBlock &block) {
         block.stamp = UTL_Ext80AddDouble(block.stamp, 0.999e-3 / sender.rate);
         sender.stamp = block.stamp;
     },
     SB_TIME_EXACT, false},
    {"a block that took all yet left frames waiting (a stamp a tick ahead)",
     [](SenderModel &sender, SbClockBlock &block) {
         block.stamp = UTL_Ext80Advance(block.stamp, 1100, sender.rate);
         sender.stamp = block.stamp;
     },
     SB_TIME_EXACT, true},
};

TEST(FrameClock, EveryDisturbanceEndsTheModelAndNothingElseDoes)
{
    for (const Disturbance &disturbance : kDisturbances) {
        SCOPED_TRACE(disturbance.what);
        SenderModel sender;
        SbFrameClock clock;
        SbClockTime before;
        for (int tick = 0; tick < 10; ++tick) {
            before = sb_clock_take(&clock, sender.Tick(1100));
        }
        ASSERT_EQ(SB_TIME_EXACT, before.kind);
        SbClockBlock block = sender.Tick(1100);
        disturbance.apply(sender, block);
        const SbClockTime disturbed = sb_clock_take(&clock, block);
        EXPECT_EQ(disturbance.kind, disturbed.kind);
        if (disturbed.kind != SB_TIME_NONE) {
            EXPECT_TRUE(std::isfinite(UTL_Ext80ToDouble(sb_clock_frame_time(disturbed, block.first_frame))));
        }
        // The stream goes on as it was.
        const SbClockBlock next = sender.Tick(1100);
        const SbClockTime after = sb_clock_take(&clock, next);
        EXPECT_NE(SB_TIME_NONE, after.kind);
        EXPECT_EQ(disturbance.new_model, after.model != before.model) << "models " << before.model << ", " << after.model;
    }
}

TEST(FrameClock, StampsFarApartEndTheModelWithoutOverflow)
{
    // Steps of 2^62 frames would overflow the level's 64 bits within two
    // blocks; each must start a model of its own instead.
    SbFrameClock clock;
    SbClockBlock block;
    block.msg_type = MSG_TIMED_BLOCK;
    block.sample_rate = 1.0;
    block.bits_per_sample = 16;
    block.channels = 2;
    block.frames_carried = block.frames_stored = 100;
    uint32_t models = 0;
    for (int i = 0; i < 6; ++i) {
        block.stamp = UTL_Ext80FromDouble(std::ldexp(i % 2 == 0 ? 1.0 : -1.0, 62));
        block.first_frame += 100;
        const SbClockTime time = sb_clock_take(&clock, block);
        EXPECT_NE(models, time.model) << "block " << i;
        models = time.model;
    }
}

}  // namespace
