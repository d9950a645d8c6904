// The consumer thread's check of read times against the block stamps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/stamps.h"
#include "messaging/sb_buffer.h"
#include "messaging/sb_receive.h"
#include "receiver/receiver.h"
#include "utils/utl.h"

namespace {

constexpr double kRate = 22050.0;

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

void WriteSilence(SampleBuffer *buffer, int32_t frames)
{
    const std::vector<int16_t> samples(static_cast<size_t>(frames) * 2, 0);
    ASSERT_EQ(frames, SB_WriteInt16(buffer, frames, 2, samples.data()));
}

TEST(Consumer, AReadWithoutATimeStillMovesTheExpectedTimeOn)
{
    // A read finds no time when its mark is being rewritten just then. Its
    // frames count all the same: the next timed read must agree with the
    // stamps, not lie behind by that read's frames.
    UTL_Init();
    SampleBuffer *buffer = nullptr;
    ASSERT_EQ(1, SB_Create(&buffer, kRate, 2));
    const Extended80 start = UTL_Ext80FromInt64(1800000000);
    ConsumerStart(buffer, ConsumePace::Fast, "");

    SB_SetTimeMark(buffer, start);
    WriteSilence(buffer, 1000);
    ASSERT_TRUE(ConsumedReaches(1000));

    for (TimeMark &mark : buffer->time_marks) {
        std::atomic_ref<int32_t>(mark.valid).store(0, std::memory_order_release);
    }
    WriteSilence(buffer, 2);
    ASSERT_TRUE(ConsumedReaches(1002));

    SB_SetTimeMark(buffer, UTL_Ext80Advance(start, 1002, kRate));
    WriteSilence(buffer, 1000);
    ASSERT_TRUE(ConsumedReaches(2002));
    ConsumerStop();

    const ConsumerFigures figures = ConsumerSnapshot();
    EXPECT_LT(figures.timed_reads, figures.reads) << "one read had no time";
    EXPECT_GE(figures.timed_reads, 2);
    EXPECT_LT(figures.worst_time_deviation_s, 1e-9);
    SB_Destroy(&buffer);
}

}  // namespace
