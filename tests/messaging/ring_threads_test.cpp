// The ring as a single-producer, single-consumer queue on two threads: millions
// of frames in chunks of varying size, each frame carrying its own number in
// both channels, so that a lost, repeated or torn frame is seen at once. Run
// under ThreadSanitizer by the tsan preset.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "messaging/sb_buffer.h"
#include "utils/utl.h"

namespace {

constexpr int64_t kFrames = 4 << 20;

// Two words per frame that no float copy changes: small positive finite floats.
uint32_t Word0(int64_t frame)
{
    return static_cast<uint32_t>(frame) & 0x3fffffffu;
}

uint32_t Word1(int64_t frame)
{
    return (static_cast<uint32_t>(frame) * 2654435761u) & 0x3fffffffu;
}

// Set by a consumer that gives up, so that the producer does not wait forever.
std::atomic<bool> g_consumer_gone{false};

void Produce(SampleBuffer *buffer)
{
    std::vector<uint32_t> chunk(2 * 7919);
    int64_t next = 0;
    uint32_t size = 1;
    while (next < kFrames && !g_consumer_gone.load()) {
        size = size * 1103515245u + 12345u;
        auto want = static_cast<int32_t>(1 + (size >> 8) % 7919);
        if (want > kFrames - next) {
            want = static_cast<int32_t>(kFrames - next);
        }
        for (int32_t i = 0; i < want; ++i) {
            chunk[2 * i] = Word0(next + i);
            chunk[2 * i + 1] = Word1(next + i);
        }
        const int32_t written = SB_WriteInt32(buffer, want, 2, chunk.data());
        next += written;
        if (written == 0) {
            std::this_thread::yield();
        }
    }
}

// Consumer by SB_ReadFloat; returns the first frame number that came out
// wrong, or -1.
int64_t ConsumeAsFloats(SampleBuffer *buffer)
{
    std::vector<float> left(5003), right(5003);
    int64_t next = 0;
    int32_t want = 1;
    while (next < kFrames) {
        want = want % 5003 + 1;
        const int32_t got = SB_ReadFloat(buffer, want, left.data(), right.data());
        for (int32_t i = 0; i < got; ++i) {
            uint32_t w0, w1;
            std::memcpy(&w0, &left[i], 4);
            std::memcpy(&w1, &right[i], 4);
            if (w0 != Word0(next + i) || w1 != Word1(next + i)) {
                return next + i;
            }
        }
        next += got;
        if (got == 0) {
            std::this_thread::yield();
        }
    }
    return SB_FillLevel(buffer) == 0 ? -1 : next;
}

// Consumer by SB_Export at 32 bits, the sending side's way of draining.
int64_t ConsumeByExport(SampleBuffer *buffer)
{
    int64_t next = 0;
    int32_t want = 1;
    while (next < kFrames) {
        want = want % 9001 + 1;
        const int32_t got = SB_Export(buffer, want, 32);
        for (int32_t i = 0; i < got; ++i) {
            uint32_t w[2];
            std::memcpy(w, buffer->export_area + 8 * i, 8);
            if (w[0] != Word0(next + i) || w[1] != Word1(next + i)) {
                return next + i;
            }
        }
        next += got;
        if (got == 0) {
            std::this_thread::yield();
        }
    }
    return SB_FillLevel(buffer) == 0 ? -1 : next;
}

TEST(RingThreads, EveryFrameArrivesOnceInOrderAndWhole)
{
    for (auto consume : {ConsumeAsFloats, ConsumeByExport}) {
        SampleBuffer *buffer = nullptr;
        ASSERT_EQ(1, SB_Create(&buffer, 48000.0, 2));
        int64_t first_wrong = -2;
        g_consumer_gone = false;
        std::thread consumer([&] {
            first_wrong = consume(buffer);
            g_consumer_gone = true;
        });
        std::thread producer([&] { Produce(buffer); });
        producer.join();
        consumer.join();
        EXPECT_EQ(-1, first_wrong);
        EXPECT_EQ(kFrames, buffer->write_count);
        EXPECT_EQ(kFrames, buffer->read_count);
        SB_Destroy(&buffer);
    }
}

}  // namespace
