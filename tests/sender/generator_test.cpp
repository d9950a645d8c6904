// The test tone against an evaluation of its definition, bit for bit.

#include <cstring>

#include "tests/sender/sender_fixture.h"
#include "tests/sender/tone_reference.h"

namespace {

using Generator = SenderTick;

TEST_F(Generator, FirstFramesAt22050)
{
    GenerateTestTone(sample_buffer, 2);
    EXPECT_NEAR(0.2811251, sample_buffer->ring[0][0], 5e-8);
    EXPECT_NEAR(0.9596711, sample_buffer->ring[0][1], 5e-8);
    EXPECT_NEAR(0.5395877, sample_buffer->ring[1][0], 5e-8);
    EXPECT_NEAR(0.8419294, sample_buffer->ring[1][1], 5e-8);
    EXPECT_EQ(0, sample_buffer->write_count) << "publishing is the caller's";
}

// A fingerprint of frames as bits; equal on both builds for the same frames.
struct Fingerprint {
    uint64_t value = 1469598103934665603ull;
    void Add(float sample)
    {
        uint32_t bits;
        std::memcpy(&bits, &sample, sizeof bits);
        value = (value ^ bits) * 1099511628211ull;
    }
};

TEST_F(Generator, LongRunEqualsTheDefinitionBitForBit)
{
    // Two million frames in tick-sized pieces, at three rates in turn: the
    // phases run on across pieces and rate changes.
    ToneReference reference;
    Fingerprint fingerprint;
    const double rates[] = {22050.0, 48000.0, 8000.0};
    int64_t frame = 0;
    for (int piece = 0; frame < (int64_t{1} << 21); ++piece) {
        const double rate = rates[(piece / 50) % 3];
        SB_SetSampleRate(sample_buffer, rate);
        const int32_t frames = 1024 + (piece * 7919) % (16384 - 1024);
        sample_buffer->read_count = sample_buffer->write_count;
        GenerateTestTone(sample_buffer, frames);
        for (int32_t i = 0; i < frames; ++i, ++frame) {
            float left, right;
            reference.Next(rate, &left, &right);
            const float *slot = sample_buffer->ring[(sample_buffer->write_count + i) & SB_RING_MASK];
            ASSERT_EQ(left, slot[0]) << "frame " << frame;
            ASSERT_EQ(right, slot[1]) << "frame " << frame;
            fingerprint.Add(slot[0]);
            fingerprint.Add(slot[1]);
        }
        sample_buffer->write_count += frames;
        ASSERT_EQ(reference.modulation, mod_phase);
        ASSERT_EQ(reference.carrier, carrier_phase);
    }
    // The same frames on the 32-bit Windows build and natively: this value was
    // taken from the definition above and holds on both.
    EXPECT_EQ(0xf1fe60b6ecfc4ba4ull, fingerprint.value) << std::hex << fingerprint.value;
}

}  // namespace
