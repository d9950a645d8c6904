// The receiver's check of the block stamps, fed through SB_OnCopyData by a
// scripted sender that works as the real one does (or with one planted fault),
// and the consumer thread against hostile headers.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "messaging/sb_buffer.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_send.h"
#include "messaging/sb_wire_build.h"
#include "receiver/receiver.h"
#include "tests/support/test_files.h"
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

    // The block through the intake as the window procedure hands it on.
    IntakeRecord Send(const std::vector<uint8_t> &bytes)
    {
        COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes.size()),
                                const_cast<uint8_t *>(bytes.data())};
        IntakeRecord record;
        ReceiverTakeIn(buffer, envelope, &record);
        StampCheckBlock(&check, record);
        return record;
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

Spread SpreadOfValues(const std::vector<int64_t> &values)
{
    std::map<int64_t, int64_t> counts;
    for (int64_t value : values) {
        ++counts[value];
    }
    return SpreadOf(counts);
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
        const IntakeRecord record = Send(sender.Tick(frames));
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
    EXPECT_EQ(80, check.blocks);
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
    IntakeRecord record;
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

// ---- The consumer thread ----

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

IntakeQueue g_queue;

// A fresh buffer and queue, and the consumer thread on them.
SampleBuffer *StartConsumer(ConsumePace pace, const std::string &wav_path)
{
    UTL_Init();
    SampleBuffer *buffer = nullptr;
    if (SB_Create(&buffer, 22050.0, 2) != 1) {
        return nullptr;
    }
    g_queue.pushed = 0;
    g_queue.popped = 0;
    g_queue.lost = 0;
    ConsumerStart(buffer, pace, wav_path, &g_queue);
    return buffer;
}

// The block through the intake, its record to the consumer.
int32_t SendThroughQueue(SampleBuffer *buffer, const BlockSpec &spec)
{
    IntakeQueue *queue = &g_queue;
    const std::vector<uint8_t> bytes = BuildBlock(spec);
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes.size()), const_cast<uint8_t *>(bytes.data())};
    IntakeRecord record;
    const int32_t answer = ReceiverTakeIn(buffer, envelope, &record);
    IntakeQueuePush(queue, record);
    return answer;
}

// A consumer that takes one block in and all of its frames out, then stops;
// the buffer, or null when the frames did not all come out.
SampleBuffer *ConsumeOneBlock(ConsumePace pace, const std::string &wav_path, const BlockSpec &block)
{
    SampleBuffer *buffer = StartConsumer(pace, wav_path);
    const bool consumed = buffer != nullptr && SendThroughQueue(buffer, block) > 0 && ConsumedReaches(block.frames);
    ConsumerStop();
    if (!consumed) {
        SB_Destroy(&buffer);
    }
    return buffer;
}

TEST(Consumer, ReadsFramesWithTheChannelCountTheyCameWith)
{
    // A header-only block may say 1000 channels (or INT32_MAX, or 5) after a
    // valid block: the frames in the ring still have two, and the recording
    // and the checks go by those.
    for (int32_t hostile : {1000, 5, std::numeric_limits<int32_t>::max(), -7}) {
        const std::string wav = test_files::FreshPath("channels.wav");
        SampleBuffer *buffer = StartConsumer(ConsumePace::Fast, wav);
        ASSERT_NE(nullptr, buffer);
        BlockSpec valid;
        valid.frames = 3000;
        valid.pattern = true;
        BlockSpec bare;
        bare.channels = hostile;
        ASSERT_GT(SendThroughQueue(buffer, valid), 0);
        EXPECT_EQ(0, SendThroughQueue(buffer, bare));
        EXPECT_EQ(hostile, buffer->header.num_channels) << "the header says what the last block said";
        ASSERT_TRUE(ConsumedReaches(3000)) << hostile;
        ConsumerStop();
        const ConsumerFigures figures = ConsumerSnapshot();
        EXPECT_EQ(3000, figures.frames_consumed);
        EXPECT_EQ("", figures.wav_problem) << hostile;
        const std::string recording = test_files::ReadAll(wav);
        ASSERT_GE(recording.size(), 44u);
        EXPECT_EQ(2, recording[22]) << "channels of the recording";
        SB_Destroy(&buffer);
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
        SampleBuffer *buffer = ConsumeOneBlock(ConsumePace::Fast, wav, block);
        ASSERT_NE(nullptr, buffer) << channels;
        EXPECT_EQ("", ConsumerSnapshot().wav_problem);
        const std::string bytes = test_files::ReadAll(wav);
        ASSERT_EQ(58 + 3000 * 4 * static_cast<size_t>(channels), bytes.size()) << channels;
        EXPECT_EQ(channels, bytes[22]);
        int32_t differing = 0;
        for (int32_t i = 0; i < 3000; ++i) {
            for (int32_t c = 0; c < channels; ++c) {
                float recorded;
                std::memcpy(&recorded, &bytes[58 + (static_cast<size_t>(i) * channels + c) * 4], 4);
                differing += std::memcmp(&recorded, &buffer->ring[i][c], 4) != 0;
            }
        }
        EXPECT_EQ(0, differing) << channels << " channels";
        EXPECT_NE(0.0f, buffer->ring[1][3 % channels]) << "the pattern reached the last channel";
        SB_Destroy(&buffer);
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
            SampleBuffer *buffer = ConsumeOneBlock(pace, test_files::FreshPath("rates.wav"), block);
            ASSERT_NE(nullptr, buffer) << rate;
            const ConsumerFigures figures = ConsumerSnapshot();
            EXPECT_EQ("the stream's rate has no WAV form", figures.wav_problem) << rate;
            EXPECT_EQ(0, StampCheckFailures(figures.stamps));
            SB_Destroy(&buffer);
        }
    }
}

}  // namespace
