// Intake and consumer on two threads: every time the consumer is told for its
// next frame agrees with the stamps the blocks carried, and no access is a
// data race (the tsan preset runs this under ThreadSanitizer).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/stamps.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_wire_build.h"
#include "utils/utl.h"

namespace {

const Extended80 kStart = StampBytes(kStamp2024Bytes);
constexpr double kRate = 48000.0;
constexpr int kBlocks = 4000;

TEST(ReceiveThreads, ReadTimesAgreeWithTheStampsWhileMarksChange)
{
    UTL_Init();
    SampleBuffer *buffer = nullptr;
    ASSERT_EQ(1, SB_Create(&buffer, kRate, 2));
    std::atomic<bool> intake_done{false};
    int64_t refused = 0;
    std::thread intake([&] {
        int64_t frame = 0;
        for (int block = 0; block < kBlocks; ++block) {
            BlockSpec spec;
            spec.bits = 32;
            spec.sample_rate = kRate;
            spec.frames = 1 + (block * 7919) % 3000;
            spec.stamp = UTL_Ext80Advance(kStart, frame, kRate);  // the time of its first frame
            const std::vector<uint8_t> bytes = BuildBlock(spec);
            COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes.size()),
                                    const_cast<uint8_t *>(bytes.data())};
            // Sent once the room is there, as a sender that asked for the
            // free space does: on a loaded machine the reader may stand still
            // for longer than the intake waits, and a refused block is not
            // what this test is about.
            while (SB_FreeSpace(buffer) < spec.frames) {
                std::this_thread::yield();
            }
            // Refused is judged by the frames stored: a block that fills the
            // ring exactly is answered 0 too, the free space it leaves.
            const int64_t before = buffer->write_count;  // the intake's own counter
            SB_OnCopyData(buffer, &envelope);
            if (buffer->write_count == before) {
                ++refused;
            }
            frame += spec.frames;
        }
        intake_done = true;
    });
    int64_t checked = 0;
    double worst = 0.0;
    std::vector<float> left(4096), right(4096);
    while (!intake_done.load() || SB_FillLevel(buffer) > 0) {
        const int64_t next = buffer->read_count;  // the consumer's own counter
        Extended80 time{};
        if (SB_GetReadTime(buffer, &time) == 1) {
            const double deviation = UTL_Ext80ToDouble(UTL_Ext80Sub(time, UTL_Ext80Advance(kStart, next, kRate)));
            worst = std::max(worst, deviation < 0 ? -deviation : deviation);
            ++checked;
        }
        SB_ReadFloat(buffer, 1 + static_cast<int32_t>(checked % 4000), left.data(), right.data());
    }
    intake.join();
    EXPECT_EQ(0, refused);
    EXPECT_GT(checked, 1000);
    EXPECT_LT(worst, 1e-6) << "seconds";
    SB_Destroy(&buffer);
}

using Clock = std::chrono::steady_clock;

int64_t MillisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

int32_t Deliver(SampleBuffer *buffer, const std::vector<uint8_t> &bytes)
{
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes.size()), const_cast<uint8_t *>(bytes.data())};
    return SB_OnCopyData(buffer, &envelope);
}

// The wait for room: the intake reads the room again after each of its
// pauses, so room that a consumer frees while it waits is used after the
// next pause, not after the last. The bounds leave a loaded machine hundreds
// of milliseconds; each try that a scheduler spoils is repeated, and a fault
// (the room read once, or only at the end) fails every try.
TEST(ReceiveThreads, RoomFreedDuringTheWaitIsUsedAfterTheNextPause)
{
    UTL_Init();
    bool prompt = false;
    for (int attempt = 0; attempt < 3 && !prompt; ++attempt) {
        SampleBuffer *buffer = nullptr;
        ASSERT_EQ(1, SB_Create(&buffer, 22050.0, 2));
        buffer->write_count = 65535 - 1000;  // 1000 frames of room
        BlockSpec spec;
        spec.frames = 2000;
        const std::vector<uint8_t> block = BuildBlock(spec);
        std::atomic<int64_t> freed_at_ms{-1};
        const Clock::time_point start = Clock::now();
        std::thread consumer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(130));
            std::vector<float> left(5000), right(5000);
            ASSERT_EQ(5000, SB_ReadFloat(buffer, 5000, left.data(), right.data()));
            freed_at_ms = MillisecondsBetween(start, Clock::now());
        });
        const int32_t answer = Deliver(buffer, block);
        const int64_t stored_at_ms = MillisecondsBetween(start, Clock::now());
        consumer.join();
        ASSERT_GT(answer, 0) << "stored once there was room";
        EXPECT_EQ(65535 + 1000, buffer->write_count);
        ASSERT_GE(stored_at_ms, freed_at_ms.load()) << "it waited for the room";
        // The pause in which the room came ends within 50 ms of it; the last
        // of ten would end about 370 ms after it.
        prompt = stored_at_ms - freed_at_ms.load() < 250;
        SB_Destroy(&buffer);
    }
    EXPECT_TRUE(prompt) << "the room was used after the pause in which it came";
}

TEST(ReceiveThreads, ABlockThatNeverFitsWaitsTenPausesNoMore)
{
    // Ten pauses of 50 ms: the least of three tries lies below the eleventh.
    UTL_Init();
    SampleBuffer *buffer = nullptr;
    ASSERT_EQ(1, SB_Create(&buffer, 22050.0, 1));
    BlockSpec spec;
    spec.bits = 8;
    spec.channels = 1;
    spec.frames = 70000;
    const std::vector<uint8_t> block = BuildBlock(spec);
    int64_t least = INT64_MAX;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(0, Deliver(buffer, block));
        least = std::min(least, MillisecondsBetween(start, Clock::now()));
    }
    EXPECT_GE(least, 450) << "ten pauses";
    EXPECT_LT(least, 540) << "no more than ten pauses";
    EXPECT_EQ(0, buffer->write_count);
    SB_Destroy(&buffer);
}

// The intake against a consumer that drains with SB_Export on another thread:
// the export relabels the buffer's header (bits_per_sample, num_frames) while
// the intake takes blocks in, so the intake must size each block by its own
// fields, and every access to shared words must be atomic (ThreadSanitizer
// runs this on the tsan preset). Every frame arrives once, in order.
TEST(ReceiveThreads, IntakeAgainstAnExportingConsumer)
{
    UTL_Init();
    SampleBuffer *buffer = nullptr;
    ASSERT_EQ(1, SB_Create(&buffer, 22050.0, 2));
    constexpr int kIntakeBlocks = 600;
    std::atomic<bool> intake_done{false};
    int64_t sent = 0;
    int64_t refused = 0;
    std::thread intake([&] {
        for (int block = 0; block < kIntakeBlocks; ++block) {
            BlockSpec spec;
            spec.frames = 1 + (block * 7919) % 2000;
            std::vector<uint8_t> bytes = BuildBlock(spec);
            for (int32_t i = 0; i < spec.frames; ++i) {
                // channel 0 counts the frames, channel 1 their negation
                const auto value = static_cast<int16_t>((sent + i) % 32000);
                const auto negated = static_cast<int16_t>(-value);
                std::memcpy(&bytes[336 + static_cast<size_t>(i) * 4], &value, 2);
                std::memcpy(&bytes[336 + static_cast<size_t>(i) * 4 + 2], &negated, 2);
            }
            if (Deliver(buffer, bytes) == 0) {
                ++refused;
            }
            sent += spec.frames;
        }
        intake_done = true;
    });
    int64_t exported = 0;
    int64_t mismatches = 0;
    while (!intake_done.load() || SB_FillLevel(buffer) > 0) {
        const int32_t got = SB_Export(buffer, 1 + static_cast<int32_t>(exported % 3000), 32);
        for (int32_t i = 0; i < got; ++i) {
            float samples[2];
            std::memcpy(samples, buffer->export_area + static_cast<size_t>(i) * 8, 8);
            const auto value = static_cast<int16_t>((exported + i) % 32000);
            if (samples[0] != static_cast<float>(value * (1.0 / 32767.0)) || samples[1] != -samples[0]) {
                ++mismatches;
            }
        }
        exported += got;
    }
    intake.join();
    EXPECT_EQ(0, refused);
    EXPECT_EQ(sent, exported);
    EXPECT_EQ(0, mismatches);
    SB_Destroy(&buffer);
}

}  // namespace

