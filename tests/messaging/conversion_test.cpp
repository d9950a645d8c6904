// The export and the interleaved writers against the plain reference
// conversions, for every channel count and width, across the ring's wrap.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "messaging/sb_convert.h"
#include "tests/messaging/buffer_fixture.h"

namespace {

using Conversion = LiveBuffer;

// Samples that reach every clipping point and rounding case of the encodings.
std::vector<float> InterestingSamples(size_t count)
{
    std::vector<float> samples = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -3.0f, 1e-30f, -1e-30f,
                                  std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f),
                                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN(), 1.0f / 127.0f, -1.0f / 32767.0f};
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> wide(-1.2f, 1.2f);
    while (samples.size() < count) {
        samples.push_back(wide(random));
    }
    return samples;
}

TEST_F(Conversion, ExportMatchesTheReferenceForEveryLayoutAcrossTheWrap)
{
    const std::vector<float> samples = InterestingSamples(4 * 3000);
    for (int32_t channels = 1; channels <= 4; ++channels) {
        for (int32_t bits : {8, 16, 32}) {
            MoveCountersTo(65536 - 1000);  // the 3000 frames cross the wrap
            SB_SetChannels(buffer, channels);
            for (int32_t i = 0; i < 3000; ++i) {
                std::memcpy(buffer->ring[(65536 - 1000 + i) & SB_RING_MASK], &samples[4 * i], 4 * sizeof(float));
            }
            buffer->write_count += 3000;
            ASSERT_EQ(3000, SB_Export(buffer, 3000, bits));
            const uint8_t *out = buffer->export_area;
            for (int32_t i = 0; i < 3000; ++i) {
                for (int32_t j = 0; j < channels; ++j) {
                    const float x = samples[4 * i + j];
                    const uint8_t *at = out + (static_cast<size_t>(i) * channels + j) * (bits / 8);
                    if (bits == 8) {
                        ASSERT_EQ(sb_float_to_u8(x), *at) << "frame " << i << " channel " << j << " of " << channels;
                    } else if (bits == 16) {
                        ASSERT_EQ(sb_float_to_s16(x), sb_load_s16(at)) << "frame " << i << " channel " << j;
                    } else {
                        ASSERT_EQ(0, std::memcmp(&samples[4 * i + j], at, 4)) << "frame " << i << " channel " << j;
                    }
                }
            }
        }
    }
}

// The 8-bit export at every step of its result, where a conversion that
// rounds differently shows first, and for floats of any bit pattern.
TEST_F(Conversion, EightBitExportAgreesAtEveryStepAndForAnyBits)
{
    std::vector<float> samples;
    for (int step = -2; step <= 258; ++step) {
        float x = static_cast<float>(step / 127.0 - 1.0);
        for (int i = 0; i < 64; ++i) {
            x = std::nextafter(x, -10.0f);
        }
        for (int i = 0; i < 129; ++i) {
            samples.push_back(x);
            x = std::nextafter(x, 10.0f);
        }
    }
    std::mt19937 random(99);
    for (int i = 0; i < 200000; ++i) {
        const uint32_t bits = random();
        float x;
        std::memcpy(&x, &bits, 4);
        samples.push_back(x);
    }
    SB_SetChannels(buffer, 1);
    for (size_t at = 0; at < samples.size(); at += 32768) {
        const auto count = static_cast<int32_t>(std::min<size_t>(32768, samples.size() - at));
        MoveCountersTo(0);
        for (int32_t i = 0; i < count; ++i) {
            std::memcpy(buffer->ring[i], &samples[at + i], 4);
        }
        buffer->write_count = count;
        ASSERT_EQ(count, SB_Export(buffer, count, 8));
        for (int32_t i = 0; i < count; ++i) {
            ASSERT_EQ(sb_float_to_u8(samples[at + i]), buffer->export_area[i]) << samples[at + i];
        }
    }
}

TEST_F(Conversion, WritersMatchTheReferenceForEveryValue)
{
    // Every 8-bit and 16-bit value once, in mono, across the wrap.
    std::vector<int16_t> words(65536);
    for (int32_t i = 0; i < 65536; ++i) {
        words[i] = static_cast<int16_t>(i - 32768);
    }
    MoveCountersTo(65536 - 3);
    ASSERT_EQ(65535, SB_WriteInt16(buffer, 65536, 1, words.data()));
    for (int32_t i = 0; i < 65535; ++i) {
        ASSERT_EQ(sb_s16_to_float(words[i]), buffer->ring[(65536 - 3 + i) & SB_RING_MASK][0]) << words[i];
    }
    std::vector<uint8_t> bytes(256);
    for (int32_t i = 0; i < 256; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    MoveCountersTo(65536 - 100);
    ASSERT_EQ(64, SB_WriteInt8(buffer, 64, 4, bytes.data()));
    for (int32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(static_cast<float>(i - 128) / 128.0f, buffer->ring[(65536 - 100 + i / 4) & SB_RING_MASK][i % 4]);
    }
}

TEST_F(Conversion, WritersMatchTheReferenceForEveryLayoutAndLeaveOtherChannels)
{
    std::mt19937 random(777);
    for (int32_t m = 1; m <= 4; ++m) {
        for (int32_t bytes_per_sample : {1, 2, 4}) {
            const int32_t frames = 2000 + 7;  // not a multiple of the vector width
            std::vector<uint8_t> data(static_cast<size_t>(frames) * m * bytes_per_sample + 1);
            for (uint8_t &byte : data) {
                byte = static_cast<uint8_t>(random());
            }
            const uint8_t *input = data.data() + 1;  // at an odd address
            MoveCountersTo(65536 - 999);
            for (auto &slot : buffer->ring) {
                slot[0] = slot[1] = slot[2] = slot[3] = 7.0f;
            }
            auto write = bytes_per_sample == 1 ? SB_WriteInt8 : bytes_per_sample == 2 ? SB_WriteInt16 : SB_WriteInt32;
            ASSERT_EQ(frames, write(buffer, frames, m, input));
            for (int32_t i = 0; i < frames; ++i) {
                const float *slot = buffer->ring[(65536 - 999 + i) & SB_RING_MASK];
                for (int32_t c = 0; c < 4; ++c) {
                    uint32_t got;
                    std::memcpy(&got, &slot[c], 4);
                    uint32_t want;
                    const float untouched = 7.0f;
                    std::memcpy(&want, &untouched, 4);
                    if (c < m) {
                        const uint8_t *at = input + (static_cast<size_t>(i) * m + c) * bytes_per_sample;
                        float value;
                        if (bytes_per_sample == 1) {
                            value = sb_u8_to_float(*at);
                            std::memcpy(&want, &value, 4);
                        } else if (bytes_per_sample == 2) {
                            value = sb_s16_to_float(sb_load_s16(at));
                            std::memcpy(&want, &value, 4);
                        } else {
                            std::memcpy(&want, at, 4);
                        }
                    }
                    ASSERT_EQ(want, got) << "frame " << i << " channel " << c << " of " << m << " at "
                                         << 8 * bytes_per_sample << " bits";
                }
            }
        }
    }
}

}  // namespace
