// Intake and consumer on two threads: every time the consumer is told for its
// next frame agrees with the stamps the blocks carried, and no access is a
// data race (the tsan preset runs this under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/stamps.h"
#include "messaging/sb_receive.h"
#include "probe/probe_messages.h"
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
            if (SB_OnCopyData(buffer, &envelope) == 0) {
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

}  // namespace
