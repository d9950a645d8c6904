// A live SampleBuffer made by SB_Create for each test, and small helpers.
#ifndef TOLVANE_TESTS_MESSAGING_BUFFER_FIXTURE_H
#define TOLVANE_TESTS_MESSAGING_BUFFER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "messaging/sb_buffer.h"
#include "utils/utl.h"

class LiveBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        UTL_Init();
        ASSERT_EQ(1, SB_Create(&buffer, 22050.0, 2));
    }

    void TearDown() override
    {
        SB_Destroy(&buffer);
        EXPECT_EQ(nullptr, buffer);
    }

    // Frames written with SB_WriteFloat: channel 0 holds base + i, channel 1 -(base + i).
    int32_t WriteRamp(int32_t frames, float base = 0.0f)
    {
        std::vector<float> left(frames), right(frames);
        for (int32_t i = 0; i < frames; ++i) {
            left[i] = base + static_cast<float>(i);
            right[i] = -left[i];
        }
        return SB_WriteFloat(buffer, frames, left.data(), right.data());
    }

    // Places both counters at `frame`, as if that many frames had passed.
    void MoveCountersTo(int64_t frame)
    {
        buffer->write_count = frame;
        buffer->read_count = frame;
    }

    // The bits of a ring sample, read as bytes: on the 32-bit target a float
    // passed by value may travel through the x87 stack, which quietens NaNs.
    uint32_t RingBits(int32_t slot, int32_t channel) const
    {
        uint32_t bits;
        std::memcpy(&bits, &buffer->ring[slot][channel], sizeof bits);
        return bits;
    }

    SampleBuffer *buffer = nullptr;
};

#endif
