// The receiver's check of the block stamps, fed through SB_OnCopyData by a
// scripted sender that works as the real one does (or with one planted fault),
// and the consumer's callbacks on the receiving engine against hostile headers.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <cstring>
#include <limits>
#include <algorithm>
#include <thread>
#include <vector>

#include "messaging/sb_buffer.h"
#include "messaging/sb_callback.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_send.h"
#include "messaging/sb_wire_build.h"
#include "receiver/receiver.h"
#include "messaging/sb_wire.h"
#include "tests/support/test_files.h"
#include "tests/support/window_directory.h"
#include "utils/utl.h"

namespace {

enum class Fault {
    None,
    StampsTheFirstFrame,    // the block carries the time of its first frame
    AdvancesAfterSending,   // the block carries the stamp before the tick's advance
    RoundsThroughADouble,   // the running stamp passes through a double each tick
    AdvancesBySamples,      // advanced by frames x channels
    AdvancesOneFrameShort,  // advanced by the frames less one
};

// The sender's cycle as far as stamps go: each tick generates `frames`,
// advances the stamp by them, and sends what waits, at most a full block.
struct ScriptedSender {
    double rate = 22050.0;
    int32_t channels = 2;
    int32_t bits = 16;
    Fault fault = Fault::None;
    Extended80 start = UTL_Ext80Add(UTL_Ext80FromInt64(1766400000), UTL_Ext80Quotient(1, 3.0));
    Extended80 stamp = start;
    int64_t generated = 0;
    int64_t sent = 0;

    int64_t Backlog() const { return generated - sent; }

    std::vector<uint8_t> Tick(int64_t frames)
    {
        const Extended80 before = stamp;
        switch (fault) {
        case Fault::RoundsThroughADouble:
            stamp = UTL_Ext80FromDouble(UTL_Ext80ToDouble(UTL_Ext80Advance(stamp, frames, rate)));
            break;
        case Fault::AdvancesBySamples:
            stamp = UTL_Ext80Advance(stamp, frames * channels, rate);
            break;
        case Fault::AdvancesOneFrameShort:
            stamp = UTL_Ext80Advance(stamp, frames - 1, rate);
            break;
        default:
            stamp = UTL_Ext80Advance(stamp, frames, rate);
            break;
        }
        generated += frames;
        BlockSpec spec;
        spec.sample_rate = rate;
        spec.channels = channels;
        spec.bits = bits;
        spec.frames = static_cast<int32_t>(std::min<int64_t>(Backlog(), SB_BLOCK_DATA_BYTES / (bits / 8 * channels)));
        spec.stamp = fault == Fault::StampsTheFirstFrame   ? UTL_Ext80Advance(start, sent, rate)
                     : fault == Fault::AdvancesAfterSending ? before
                                                            : stamp;
        sent += spec.frames;
        return BuildBlock(spec);
    }
};

// Frames per tick as the real sender makes them: a burst while the receiver
// has room, then about what the consumer frees.
int64_t TickFrames(int tick)
{
    return tick < 6 ? 16384 : 1024 + (tick * 37) % 200;
}

class StampCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UTL_Init();
        ASSERT_EQ(1, SB_Create(&buffer, 22050.0, 2));
    }
    void TearDown() override { SB_Destroy(&buffer); }

    // The block through SB_OnCopyData, and its note as the engine makes it:
    // the block's own header fields and what it did to the ring.
    SbMessageNote Send(const std::vector<uint8_t> &bytes)
    {
        SbMessageNote note{};
        note.first_frame = buffer->write_count;
        COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes.size()),
                                const_cast<uint8_t *>(bytes.data())};
        note.answer = SB_OnCopyData(buffer, &envelope);
        note.module_answer = note.answer;
        note.frames_stored = buffer->write_count - note.first_frame;
        note.msg_type = SB_MessageTypeOf(bytes.data(), envelope.cbData);
        const int64_t header = SB_HeaderBytesOf(note.msg_type);
        if (note.msg_type >= MSG_LONG_BLOCK && note.msg_type <= MSG_TIMED_BLOCK &&
            static_cast<int64_t>(bytes.size()) >= header) {
            const BlockFields block = SB_BlockFieldsOf(bytes.data(), note.msg_type);
            note.sample_rate = block.sample_rate;
            note.bits_per_sample = block.bits_per_sample;
            note.channels = block.num_channels;
            note.data_bytes = static_cast<int64_t>(bytes.size()) - header;
            note.frames_carried = SB_FramesIn(block.bits_per_sample, block.num_channels, note.data_bytes);
            if (note.msg_type == MSG_TIMED_BLOCK) {
                note.has_stamp = 1;
                std::memcpy(note.stamp.bytes, bytes.data() + SB_AT_TIME_STAMP, EXTENDED80_BYTES);
            }
        }
        StampCheckBlock(&check, note);
        return note;
    }

    // Everything waiting read in two parts, each with its time checked.
    // `answer_through_double` plants a read time that lost its extended bits.
    void ReadAll(bool answer_through_double = false)
    {
        std::vector<float> left(65536), right(65536);
        for (int part = 0; part < 2; ++part) {
            const int32_t frames = part == 0 ? SB_FillLevel(buffer) / 2 : SB_FillLevel(buffer);
            Extended80 time{};
            if (SB_GetReadTime(buffer, &time) == 1) {
                if (answer_through_double) {
                    time = UTL_Ext80FromDouble(UTL_Ext80ToDouble(time));
                }
                StampCheckRead(&check, buffer->read_count, time, SB_GetSampleRate(buffer));
            }
            SB_ReadFloat(buffer, frames, left.data(), right.data());
        }
    }

    SampleBuffer *buffer = nullptr;
    StampCheck check;
};

// The spread of all the values, the median the upper middle one.
Spread SpreadOfValues(std::vector<int64_t> values)
{
    Spread spread;
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    spread.seen = true;
    spread.min = static_cast<double>(values.front());
    spread.median = static_cast<double>(values[values.size() / 2]);
    spread.max = static_cast<double>(values.back());
    return spread;
}

void ExpectSpread(const Spread &expected, const Spread &seen, const char *what)
{
    EXPECT_TRUE(seen.seen) << what;
    EXPECT_EQ(expected.min, seen.min) << what;
    EXPECT_EQ(expected.median, seen.median) << what;
    EXPECT_EQ(expected.max, seen.max) << what;
}

TEST_F(StampCheckTest, ASenderThatWorksAsSpecifiedPassesAndItsFiguresAreTold)
{
    ScriptedSender sender;
    std::vector<int64_t> ticks, backlogs, leads;
    for (int tick = 0; tick < 80; ++tick) {
        const int64_t frames = TickFrames(tick);
        const SbMessageNote record = Send(sender.Tick(frames));
        ASSERT_EQ(record.frames_carried, record.frames_stored) << "tick " << tick;
        if (tick > 0) {
            ticks.push_back(frames);
        }
        backlogs.push_back(sender.Backlog());
        // Both reads answer from this block's mark: ahead of the frame by the
        // block's frames and what waits behind them.
        leads.push_back(record.frames_stored + sender.Backlog());
        leads.push_back(record.frames_stored + sender.Backlog());
        ReadAll();
    }
    EXPECT_EQ(0, StampCheckFailures(check)) << check.first_failure;
    EXPECT_EQ(79, check.blocks) << "all but the first, which starts the model";
    EXPECT_EQ(1, check.models);
    EXPECT_EQ(160, check.reads_checked);
    EXPECT_LT(check.worst_fraction, 1e-4);
    ExpectSpread(SpreadOfValues(ticks), SpreadOf(check.tick_frames), "frames per tick");
    ExpectSpread(SpreadOfValues(backlogs), SpreadOf(check.backlog_frames), "backlog");
    EXPECT_EQ(6 * 8192, SpreadOf(check.backlog_frames).max) << "the start burst";
    EXPECT_EQ(0, SpreadOf(check.backlog_frames).min);
    ExpectSpread(SpreadOfValues(leads), SpreadOf(check.read_lead_frames), "read time lead");
}

TEST_F(StampCheckTest, ALongFastStreamPassesThoughTheSendersRoundingAddsUp)
{
    // Every advance of the sender's stamp rounds; over thousands of ticks at
    // 200000 frames/s the sum drifts by thousandths of a frame, while each
    // step stays exact. The check goes step by step.
    ScriptedSender sender;
    sender.rate = 200000.0;
    sender.bits = 32;
    for (int tick = 0; tick < 6000; ++tick) {
        Send(sender.Tick(4000 + (tick * 53) % 96));  // blocks of 4096 frames at most: never full
        ReadAll();
    }
    EXPECT_EQ(0, StampCheckFailures(check)) << check.first_failure;
    EXPECT_EQ(1, check.models);
    EXPECT_EQ(0, SpreadOf(check.backlog_frames).max);
}

TEST_F(StampCheckTest, EachPlantedSenderFaultFailsItsCheck)
{
    struct Case {
        Fault fault;
        const char *name;
        bool tick_fails;
        bool backlog_fails;
    };
    const Case cases[] = {
        {Fault::StampsTheFirstFrame, "stamps the first frame", false, true},
        {Fault::AdvancesAfterSending, "advances after sending", false, true},
        {Fault::RoundsThroughADouble, "rounds through a double", true, true},
        {Fault::AdvancesBySamples, "advances by samples", true, true},
        {Fault::AdvancesOneFrameShort, "advances one frame short", false, true},
    };
    for (const Case &c : cases) {
        SB_Destroy(&buffer);
        ASSERT_EQ(1, SB_Create(&buffer, 22050.0, 2));
        check = StampCheck{};
        ScriptedSender sender;
        sender.fault = c.fault;
        for (int tick = 0; tick < 40; ++tick) {
            Send(sender.Tick(TickFrames(tick)));
            ReadAll();
        }
        EXPECT_EQ(c.tick_fails, check.tick_failures > 0) << c.name << ": " << check.tick_failures;
        EXPECT_EQ(c.backlog_fails, check.backlog_failures > 0) << c.name << ": " << check.backlog_failures;
        EXPECT_FALSE(check.first_failure.empty()) << c.name;
    }
}

TEST_F(StampCheckTest, AReadTimeThatLostItsExtendedBitsFails)
{
    ScriptedSender sender;
    for (int tick = 0; tick < 40; ++tick) {
        Send(sender.Tick(TickFrames(tick)));
        ReadAll(true);
    }
    EXPECT_EQ(0, check.tick_failures + check.backlog_failures);
    EXPECT_GT(check.read_failures, 0);
}

TEST_F(StampCheckTest, ARefusedBlockOrANewRateStartsTheModelAfresh)
{
    ScriptedSender sender;
    // No consumer: the eighth full block finds no room and is refused after the wait.
    SbMessageNote record{};
    int tick = 0;
    do {
        record = Send(sender.Tick(16384));
        ++tick;
    } while (record.answer != 0 && tick < 12);
    ASSERT_EQ(0, record.answer);
    EXPECT_EQ(0, record.frames_stored);
    ReadAll();
    for (int more = 0; more < 20; ++more) {
        Send(sender.Tick(TickFrames(100 + more)));  // its frames are lost to the receiver for good
        ReadAll();
    }
    EXPECT_EQ(2, check.models);
    // The sender's own rate changes between ticks (nothing waits just then).
    while (sender.Backlog() > 0) {
        Send(sender.Tick(1024));
        ReadAll();
    }
    sender.rate = 48000.0;
    for (int more = 0; more < 20; ++more) {
        Send(sender.Tick(TickFrames(200 + more)));
        ReadAll();
    }
    EXPECT_EQ(3, check.models);
    EXPECT_EQ(0, StampCheckFailures(check)) << check.first_failure;
}

// A timed block's note as the engine makes it when all its frames were stored.
SbMessageNote TimedRecord(Extended80 stamp, double rate, int64_t first_frame, int64_t frames = 1, int32_t bits = 8,
                          int32_t channels = 1)
{
    SbMessageNote record{};
    record.has_stamp = 1;
    record.msg_type = MSG_TIMED_BLOCK;
    record.answer = 1;
    record.stamp = stamp;
    record.sample_rate = rate;
    record.bits_per_sample = bits;
    record.channels = channels;
    record.first_frame = first_frame;
    record.frames_carried = frames;
    record.frames_stored = frames;
    record.data_bytes = frames * bits / 8 * channels;
    return record;
}

Extended80 StampOf(uint64_t significand, uint16_t sign_and_exponent)
{
    Extended80 stamp;
    std::memcpy(stamp.bytes, &significand, 8);
    std::memcpy(stamp.bytes + 8, &sign_and_exponent, 2);
    return stamp;
}

// Stamps that are no finite time, each in an encoding of its own.
struct NotATime {
    const char *name;
    Extended80 stamp;
};
const NotATime kNotATimes[] = {
    {"NaN", UTL_Ext80FromDouble(std::numeric_limits<double>::quiet_NaN())},
    {"+Inf", UTL_Ext80FromDouble(std::numeric_limits<double>::infinity())},
    {"-Inf", UTL_Ext80FromDouble(-std::numeric_limits<double>::infinity())},
    {"unnormal", StampOf(0x4000000000000000ull, 0x401D)},
    {"pseudo-denormal", StampOf(0x8000000000000000ull, 0x0000)},
    {"pseudo-infinity", StampOf(0, 0x7FFF)},
    {"pseudo-NaN", StampOf(0x4000000000000000ull, 0x7FFF)},
};

TEST_F(StampCheckTest, AStampThatIsNoTimeFailsInEveryPlaceOfTheModel)
{
    // Where the block stands: the model's first, after a change of rate by
    // 1 Hz, after frames without a stamp, in the middle of a running model,
    // refused at its end.
    enum class Place { First, RateChanged, AfterUntimedFrames, MidModel, Refused };
    const struct {
        Place place;
        const char *name;
    } places[] = {{Place::First, "first block"},
                  {Place::RateChanged, "rate changed by 1 Hz"},
                  {Place::AfterUntimedFrames, "after a type-1 block"},
                  {Place::MidModel, "in a running model"},
                  {Place::Refused, "refused"}};
    const Extended80 start = UTL_Ext80FromInt64(1766400000);
    for (const auto &place : places) {
        for (const NotATime &garbage : kNotATimes) {
            StampCheck fresh;
            int64_t frame = 0;
            // Two good blocks a tick apart, each with its tick's frames, then the garbage block.
            for (int i = 0; i < 2 && place.place != Place::First; ++i) {
                StampCheckBlock(&fresh, TimedRecord(UTL_Ext80Advance(start, 1100 * (i + 1), 22050.0), 22050.0, frame,
                                                    1100));
                frame += 1100;
            }
            if (place.place == Place::AfterUntimedFrames) {
                SbMessageNote untimed = TimedRecord(start, 22050.0, frame);
                untimed.msg_type = MSG_LONG_BLOCK;
                StampCheckBlock(&fresh, untimed);
                frame += 1;
            }
            const double rate = place.place == Place::RateChanged ? 22051.0 : 22050.0;
            SbMessageNote record = TimedRecord(garbage.stamp, rate, frame);
            if (place.place == Place::Refused) {
                record.frames_stored = 0;
                record.answer = 0;
            }
            StampCheckBlock(&fresh, record);
            const int64_t good_checked = place.place == Place::First ? 0 : 1;
            EXPECT_EQ(1, StampCheckFailures(fresh)) << place.name << ", " << garbage.name << ": " << fresh.first_failure;
            EXPECT_EQ(good_checked + 1, fresh.blocks) << place.name << ", " << garbage.name;
            EXPECT_NE(std::string::npos, fresh.first_failure.find("no finite time")) << fresh.first_failure;
        }
    }
}

TEST_F(StampCheckTest, BlocksThatOnlyStartAModelAreNotCounted)
{
    // Good stamps, but every block starts a model: nothing is checked. With
    // garbage stamps in the same places, every block is a failure.
    StampCheck good;
    StampCheck garbage;
    const Extended80 start = UTL_Ext80FromInt64(1766400000);
    for (int i = 0; i < 300; ++i) {
        const double rate = 22050.0 + i % 2;
        StampCheckBlock(&good, TimedRecord(UTL_Ext80Advance(start, 1100 * i, rate), rate, i));
        StampCheckBlock(&garbage, TimedRecord(kNotATimes[i % std::size(kNotATimes)].stamp, rate, i));
    }
    EXPECT_EQ(0, good.blocks);
    EXPECT_EQ(300, good.models);
    EXPECT_EQ(0, StampCheckFailures(good));
    EXPECT_EQ(300, garbage.blocks);
    EXPECT_EQ(300, StampCheckFailures(garbage));
    EXPECT_EQ(300, garbage.not_a_time_failures);
}

TEST_F(StampCheckTest, LevelsBeyondAnyCountAreFailuresNotOverflows)
{
    // A peer whose stamps say that each 1-frame block left 8e15 more frames
    // waiting (1 frame/s): every step is whole, and their sum would pass
    // what an int64 holds after some 1150 blocks. Stamps of +-1e30 s, and
    // leaps between the largest finite stamps and the ends of an int64,
    // likewise count nothing beyond 2^53 frames: they fail, or are too
    // coarse to tell frames and go unchecked.
    const struct {
        const char *name;
        double rate;
        std::vector<Extended80> stamps;
    } cases[] = {
        {"8e15 frames a block", 1.0, [] {
             std::vector<Extended80> stamps{UTL_Ext80FromInt64(8000000000000000)};
             while (stamps.size() < 1400) {  // up to 1.12e19: beyond an int64, exact in an Extended80
                 stamps.push_back(UTL_Ext80Advance(stamps.back(), 8000000000000000, 1.0));
             }
             return stamps;
         }()},
        {"+-1e30 s", 22050.0, [] {
             std::vector<Extended80> stamps;
             for (int i = 0; i < 200; ++i) {
                 stamps.push_back(UTL_Ext80FromDouble(i % 2 == 0 ? 1e30 : -1e30));
             }
             return stamps;
         }()},
        {"largest and least", 1.0,
         {StampOf(0xFFFFFFFFFFFFFFFFull, 0x7FFE), StampOf(0xFFFFFFFFFFFFFFFFull, 0xFFFE), UTL_Ext80FromInt64(0),
          UTL_Ext80FromInt64(INT64_MAX), UTL_Ext80FromInt64(INT64_MIN), UTL_Ext80FromInt64(INT64_MAX)}},
    };
    for (const auto &c : cases) {
        StampCheck fresh;
        for (size_t i = 0; i < c.stamps.size(); ++i) {
            StampCheckBlock(&fresh, TimedRecord(c.stamps[i], c.rate, static_cast<int64_t>(i)));
            StampCheckRead(&fresh, static_cast<int64_t>(i), c.stamps[i], c.rate);
        }
        StampCheckClose(&fresh);
        EXPECT_GT(StampCheckFailures(fresh) + fresh.unchecked_blocks, 0) << c.name;
        for (const Sampler *figure : {&fresh.backlog_frames, &fresh.read_lead_frames, &fresh.tick_frames}) {
            const Spread spread = SpreadOf(*figure);
            for (double value : {spread.min, spread.median, spread.max}) {
                EXPECT_LE(std::fabs(value), std::ldexp(1.0, 54)) << c.name << ": " << value;
            }
        }
    }
}

TEST_F(StampCheckTest, TheToleranceFollowsTheStampsResolutionAtFastRates)
{
    // A stamp near 1.77e9 s resolves 2^-33 s: at 1e9 frames/s a tenth of a
    // frame. The sender's stamps pass at every rate whose frames a stamp can
    // tell; one frame short still fails; beyond that resolution the blocks
    // are counted unchecked, not failed.
    const double ulp = std::ldexp(1.0, -33);
    const struct {
        double rate;
        Fault fault;
        bool fails;
        bool checked;
    } cases[] = {
        {1e7, Fault::None, false, true},           {1e8, Fault::None, false, true},
        {1e9, Fault::None, false, true},           {1e9, Fault::AdvancesOneFrameShort, true, true},
        {1e7, Fault::AdvancesOneFrameShort, true, true}, {4e9, Fault::None, false, false},
    };
    for (const auto &c : cases) {
        SB_Destroy(&buffer);
        ASSERT_EQ(1, SB_Create(&buffer, c.rate, 2));
        check = StampCheck{};
        ScriptedSender sender;
        sender.rate = c.rate;
        sender.fault = c.fault;
        for (int tick = 0; tick < 200; ++tick) {
            Send(sender.Tick(TickFrames(tick)));
            ReadAll();
        }
        EXPECT_EQ(c.fails, StampCheckFailures(check) > 0)
            << c.rate << ": " << StampCheckFailures(check) << " failures, worst " << check.worst_fraction << ", "
            << check.first_failure;
        if (c.checked) {
            EXPECT_EQ(199, check.blocks) << c.rate;
            EXPECT_GT(check.reads_checked, 0) << c.rate;
            EXPECT_EQ(STAMP_TOLERANCE_FRAMES + 2 * ulp * c.rate, check.tolerance) << c.rate;
        } else {
            EXPECT_EQ(0, check.blocks) << c.rate;
            EXPECT_EQ(200, check.unchecked_blocks) << c.rate;
        }
    }
}

TEST_F(StampCheckTest, FiguresStayBoundedWhateverValuesComeAndTheirEndsStayExact)
{
    // Every block a tick of its own length (1 frame/s, 1-frame blocks): each
    // tick, backlog and read lead a value never seen before.
    StampCheck fresh;
    int64_t stamp = 1766400000;
    const int64_t blocks = 100000;
    for (int64_t i = 0; i < blocks; ++i) {
        stamp += 1024 + i;
        StampCheckBlock(&fresh, TimedRecord(UTL_Ext80FromInt64(stamp), 1.0, i));
        StampCheckRead(&fresh, i, UTL_Ext80FromInt64(stamp), 1.0);
    }
    StampCheckClose(&fresh);
    for (const Sampler *figure : {&fresh.tick_frames, &fresh.backlog_frames, &fresh.read_lead_frames}) {
        EXPECT_LE(figure->kept.size(), SPREAD_MOST_SAMPLES);
    }
    const Spread ticks = SpreadOf(fresh.tick_frames);
    EXPECT_EQ(1025, ticks.min);
    EXPECT_EQ(1024 + blocks - 1, ticks.max);
    // The ticks are 1025 .. 1024 + blocks, evenly: the median of the sample
    // lies within 2 % of the middle by rank (over six standard deviations).
    EXPECT_NEAR(1024 + blocks / 2, ticks.median, 0.02 * blocks);
}

// ---- The consumer on the engine ----

bool ConsumedReaches(int64_t frames)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (ConsumerSnapshot().frames_consumed >= frames) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The engine with the consumer's callbacks, as the program opens it, on a
// class of the test's own; its window.
HWND StartConsumer(ConsumePace pace, const std::string &wav_path)
{
    UseOwnWindowDirectory();
    static std::mt19937 random{std::random_device{}()};
    static char name[24];
    std::snprintf(name, sizeof name, "TQct%08x", static_cast<unsigned>(random()));
    SbReceiverOptions options;
    SB_InitReceiverOptions(&options);
    options.window_class = name;
    SbReceiverNotes notes;
    SB_InitReceiverNotes(&notes);
    ConsumerSettings settings;
    settings.pace = pace;
    settings.wav_path = wav_path;
    ConsumerPrepare(settings, &options, &notes);
    if (SB_OpenReceiverWithNotes(&options, &notes, ConsumerHandle()) != SB_RECEIVER_OK) {
        return nullptr;
    }
    return FindWindowA(name, nullptr);
}

// Ends the engine and the consumer's outputs.
void StopConsumer()
{
    SB_StopReceiver(*ConsumerHandle());
    ConsumerFinish();
    SB_CloseReceiver(*ConsumerHandle());
}

// The block into the engine's window, as a sender sends it.
int32_t SendThroughWindow(HWND window, const BlockSpec &spec)
{
    const std::vector<uint8_t> bytes = BuildBlock(spec);
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes.size()), const_cast<uint8_t *>(bytes.data())};
    return static_cast<int32_t>(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&envelope)));
}

// The block's samples as floats, frame by frame, as the ring holds them.
std::vector<float> SamplesOf(const BlockSpec &spec)
{
    const std::vector<uint8_t> bytes = BuildBlock(spec);
    std::vector<float> samples;
    for (size_t at = SB_SAMPLE_HEADER_BYTES; at + static_cast<size_t>(spec.bits / 8) <= bytes.size();
         at += static_cast<size_t>(spec.bits / 8)) {
        if (spec.bits == 16) {
            int16_t sample;
            std::memcpy(&sample, &bytes[at], 2);
            samples.push_back(static_cast<float>(sample * (1.0 / 32767)));
        }
    }
    return samples;
}

// A consumer that takes one block in and all of its frames out, then stops;
// false when the frames did not all come out.
bool ConsumeOneBlock(ConsumePace pace, const std::string &wav_path, const BlockSpec &block)
{
    HWND window = StartConsumer(pace, wav_path);
    const bool consumed = window != nullptr && SendThroughWindow(window, block) > 0 && ConsumedReaches(block.frames);
    StopConsumer();
    return consumed;
}

TEST(Consumer, ReadsFramesWithTheChannelCountTheyCameWith)
{
    // A header-only block may say 1000 channels (or INT32_MAX, or 5) after a
    // valid block: the frames in the ring still have two, and the recording
    // and the checks go by those.
    for (int32_t hostile : {1000, 5, std::numeric_limits<int32_t>::max(), -7}) {
        const std::string wav = test_files::FreshPath("channels.wav");
        HWND window = StartConsumer(ConsumePace::Fast, wav);
        ASSERT_NE(nullptr, window);
        BlockSpec valid;
        valid.frames = 3000;
        valid.pattern = true;
        BlockSpec bare;
        bare.channels = hostile;
        ASSERT_GT(SendThroughWindow(window, valid), 0);
        EXPECT_EQ(0, SendThroughWindow(window, bare));
        SbReceiverFormat format{};
        ASSERT_EQ(SB_RECEIVER_OK, SB_GetReceiverFormat(*ConsumerHandle(), &format));
        EXPECT_EQ(hostile, format.channels) << "the header says what the last block said";
        ASSERT_TRUE(ConsumedReaches(3000)) << hostile;
        StopConsumer();
        const ConsumerFigures figures = ConsumerSnapshot();
        EXPECT_EQ(3000, figures.frames_consumed);
        EXPECT_EQ("", figures.wav_problem) << hostile;
        const std::string recording = test_files::ReadAll(wav);
        ASSERT_GE(recording.size(), 44u);
        EXPECT_EQ(2, recording[22]) << "channels of the recording";
    }
}

TEST(Consumer, RecordsEveryChannelOfTheFrames)
{
    // Channels 2 and 3 travel beside 0 and 1: the recording holds each
    // frame's samples as the ring stored them, channel by channel.
    for (int32_t channels : {3, 4}) {
        const std::string wav = test_files::FreshPath("all-channels.wav");
        BlockSpec block;
        block.channels = channels;
        block.frames = 3000;
        block.pattern = true;
        ASSERT_TRUE(ConsumeOneBlock(ConsumePace::Fast, wav, block)) << channels;
        EXPECT_EQ("", ConsumerSnapshot().wav_problem);
        const std::vector<float> sent = SamplesOf(block);
        ASSERT_EQ(3000u * static_cast<size_t>(channels), sent.size());
        const std::string bytes = test_files::ReadAll(wav);
        ASSERT_EQ(58 + 3000 * 4 * static_cast<size_t>(channels), bytes.size()) << channels;
        EXPECT_EQ(channels, bytes[22]);
        int32_t differing = 0;
        for (int32_t i = 0; i < 3000; ++i) {
            for (int32_t c = 0; c < channels; ++c) {
                float recorded;
                std::memcpy(&recorded, &bytes[58 + (static_cast<size_t>(i) * channels + c) * 4], 4);
                differing += std::memcmp(&recorded, &sent[static_cast<size_t>(i) * channels + c], 4) != 0;
            }
        }
        EXPECT_EQ(0, differing) << channels << " channels";
        EXPECT_NE(0.0f, sent[static_cast<size_t>(channels) + 3 % channels]) << "the pattern reached the last channel";
    }
}

TEST(Consumer, RatesThatAreNoNumberOfFramesPaceAndRecordNothing)
{
    // Each rate paces nothing and has no WAV form; none may reach a
    // conversion to an integer (the sanitizer build aborts on one).
    const double rates[] = {1e300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -22050.0, 5e9};
    for (double rate : rates) {
        for (ConsumePace pace : {ConsumePace::Realtime, ConsumePace::Fast}) {
            BlockSpec block;
            block.sample_rate = rate;
            block.frames = 2000;
            block.pattern = true;
            ASSERT_TRUE(ConsumeOneBlock(pace, test_files::FreshPath("rates.wav"), block)) << rate;
            const ConsumerFigures figures = ConsumerSnapshot();
            EXPECT_EQ("the stream's rate has no WAV form", figures.wav_problem) << rate;
            EXPECT_EQ(0, StampCheckFailures(figures.stamps));
        }
    }
}

}  // namespace
