// The export and the interleaved writers against the plain reference
// conversions, for every channel count and width, across the ring's wrap;
// and every form of the runs of frames this processor has (sb_spans.h),
// straight on slots, at every run length up to a few vectors.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "messaging/sb_convert.h"
#include "messaging/sb_spans.h"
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

// Floats around every step of the 8-bit result (64 below and 64 above the
// float nearest each step), where a conversion that rounds differently shows
// first; then `random_patterns` floats of any bit pattern.
std::vector<float> EightBitSteps(int random_patterns)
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
    for (int i = 0; i < random_patterns; ++i) {
        const uint32_t bits = random();
        float x;
        std::memcpy(&x, &bits, 4);
        samples.push_back(x);
    }
    return samples;
}

// 0 to 80 slots, where every vector form meets each of its groups' tails,
// and one long run.
std::vector<int32_t> RunLengths()
{
    std::vector<int32_t> lengths;
    for (int32_t count = 0; count <= 80; ++count) {
        lengths.push_back(count);
    }
    lengths.push_back(1000);
    return lengths;
}

using Slots = std::unique_ptr<float[][4]>;

Slots MakeSlots(size_t count)
{
    return Slots(new float[count][4]());
}

std::vector<SbSpanForm> Forms()
{
    int32_t count = 0;
    const SbSpanForm *forms = sb_span_forms(&count);
    return std::vector<SbSpanForm>(forms, forms + count);
}

// One sample as the reference exports it, into `at`.
void ReferenceExport(int32_t bits, float x, uint8_t *at)
{
    if (bits == 8) {
        *at = sb_float_to_u8(x);
    } else if (bits == 16) {
        sb_store_s16(at, sb_float_to_s16(x));
    } else {
        std::memcpy(at, &x, 4);
    }
}

// One sample as the reference writer stores it, from `at`.
uint32_t ReferenceWrite(int32_t bits, const uint8_t *at)
{
    float value;
    if (bits == 8) {
        value = sb_u8_to_float(*at);
    } else if (bits == 16) {
        value = sb_s16_to_float(sb_load_s16(at));
    } else {
        std::memcpy(&value, at, 4);
    }
    uint32_t word;
    std::memcpy(&word, &value, 4);
    return word;
}

uint32_t WordOf(float value)
{
    uint32_t word;
    std::memcpy(&word, &value, 4);
    return word;
}

constexpr uint8_t kGuardByte = 0xa5;
constexpr float kUntouched = 7.0f;

// Every form's exporter against the reference, at every run length from 0 to
// 80 slots (the vector forms take up to 32 slots a group and leave the rest
// to a narrower one) and at one long run, for every width and channel count:
// the output at an odd address, and not a byte beyond the run's end touched.
TEST(SpanForms, EveryExporterMatchesTheReferenceAtEveryRunLength)
{
    const std::vector<float> samples = InterestingSamples(4 * 1000);
    const Slots slots = MakeSlots(1000);
    for (size_t i = 0; i < 1000; ++i) {
        std::memcpy(slots[i], &samples[4 * i], sizeof slots[i]);
    }
    for (const SbSpanForm &form : Forms()) {
        for (const SbWidth &width : form.widths) {
            for (int32_t channels = 1; channels <= 4; ++channels) {
                for (const int32_t count : RunLengths()) {
                    const size_t bytes = static_cast<size_t>(count) * channels * width.bytes;
                    std::vector<uint8_t> out(bytes + 64, kGuardByte);
                    width.export_to(slots.get(), count, channels, out.data() + 1);
                    for (int32_t i = 0; i < count; ++i) {
                        for (int32_t c = 0; c < channels; ++c) {
                            uint8_t want[4];
                            ReferenceExport(width.bits, slots[i][c], want);
                            const uint8_t *at = out.data() + 1 + (static_cast<size_t>(i) * channels + c) * width.bytes;
                            ASSERT_EQ(0, std::memcmp(want, at, width.bytes))
                                << form.name << ", " << width.bits << " bits, " << channels << " channels, run of "
                                << count << ": frame " << i << " channel " << c << " (" << slots[i][c] << ")";
                        }
                    }
                    ASSERT_EQ(kGuardByte, out[0]) << form.name << ", " << width.bits << " bits, run of " << count;
                    for (size_t k = bytes + 1; k < out.size(); ++k) {
                        ASSERT_EQ(kGuardByte, out[k]) << form.name << ", " << width.bits << " bits, " << channels
                                                      << " channels, run of " << count << ": byte " << k - 1;
                    }
                }
            }
        }
    }
}

// Every form's 8-bit exporter at every step of its result and for floats of
// any bit pattern, in every channel count: the vector forms take a group with
// a sample near a step through the double form, and the samples beside it
// must come out right too.
TEST(SpanForms, EveryEightBitExporterAgreesAtEveryStepAndForAnyBits)
{
    std::vector<float> samples = EightBitSteps(100000);
    // Evenly spread bit patterns: every sign, exponent and most mantissas.
    for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4093) {
        const auto word = static_cast<uint32_t>(bits);
        float x;
        std::memcpy(&x, &word, 4);
        samples.push_back(x);
    }
    while (samples.size() % 12 != 0) {
        samples.push_back(0.0f);
    }
    for (const SbSpanForm &form : Forms()) {
        const SbWidth &width = form.widths[0];
        for (int32_t channels = 1; channels <= 4; ++channels) {
            const size_t frames = samples.size() / channels;
            const Slots slots = MakeSlots(frames);
            for (size_t i = 0; i < frames; ++i) {
                for (int32_t c = 0; c < 4; ++c) {
                    slots[i][c] = c < channels ? samples[i * channels + c] : 0.0f;
                }
            }
            std::vector<uint8_t> out(samples.size());
            width.export_to(slots.get(), static_cast<int32_t>(frames), channels, out.data());
            for (size_t k = 0; k < samples.size(); ++k) {
                ASSERT_EQ(sb_float_to_u8(samples[k]), out[k])
                    << form.name << ", " << channels << " channels: " << samples[k] << " (sample " << k << ")";
            }
        }
    }
}

// Every form's writers against the reference at every run length from 0 to
// 80 frames and at one long run, for every width and channel count, from an
// odd address and from input of exactly the run's size: the channels beyond
// the run's and the slots beyond its end are not touched.
TEST(SpanForms, EveryWriterMatchesTheReferenceAtEveryRunLength)
{
    std::mt19937 random(31337);
    for (const SbSpanForm &form : Forms()) {
        for (const SbWidth &width : form.widths) {
            for (int32_t channels = 1; channels <= 4; ++channels) {
                for (const int32_t count : RunLengths()) {
                    const size_t bytes = static_cast<size_t>(count) * channels * width.bytes;
                    std::vector<uint8_t> data(bytes + 1);
                    for (uint8_t &byte : data) {
                        byte = static_cast<uint8_t>(random());
                    }
                    // The run's bytes alone, so that a read beyond them shows under a sanitizer.
                    std::vector<uint8_t> input(data.begin() + 1, data.end());
                    const Slots slots = MakeSlots(static_cast<size_t>(count) + 2);
                    for (size_t i = 0; i < static_cast<size_t>(count) + 2; ++i) {
                        slots[i][0] = slots[i][1] = slots[i][2] = slots[i][3] = kUntouched;
                    }
                    width.write(input.data(), count, channels, slots.get());
                    for (int32_t i = 0; i < count + 2; ++i) {
                        for (int32_t c = 0; c < 4; ++c) {
                            const size_t k = static_cast<size_t>(i) * channels + c;
                            const uint32_t want = i < count && c < channels
                                                      ? ReferenceWrite(width.bits, input.data() + k * width.bytes)
                                                      : WordOf(kUntouched);
                            ASSERT_EQ(want, WordOf(slots[i][c]))
                                << form.name << ", " << width.bits << " bits, " << channels << " channels, run of "
                                << count << ": frame " << i << " channel " << c;
                        }
                    }
                }
            }
        }
    }
}

// Every form's 8- and 16-bit writers for every value they can meet, in every
// channel count.
TEST(SpanForms, EveryWriterTakesEveryValue)
{
    std::vector<uint8_t> words(2 * 65536 + 24);
    for (int32_t i = 0; i < 65536 + 12; ++i) {
        sb_store_s16(&words[2 * static_cast<size_t>(i)], static_cast<int16_t>(i - 32768));
    }
    std::vector<uint8_t> bytes(256 + 12);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    for (const SbSpanForm &form : Forms()) {
        for (int32_t channels = 1; channels <= 4; ++channels) {
            for (const SbWidth &width : {form.widths[0], form.widths[1]}) {
                const std::vector<uint8_t> &input = width.bits == 8 ? bytes : words;
                const auto frames = static_cast<int32_t>((input.size() / width.bytes) / channels);
                const Slots slots = MakeSlots(static_cast<size_t>(frames));
                width.write(input.data(), frames, channels, slots.get());
                for (int32_t i = 0; i < frames; ++i) {
                    for (int32_t c = 0; c < channels; ++c) {
                        const size_t k = static_cast<size_t>(i) * channels + c;
                        ASSERT_EQ(ReferenceWrite(width.bits, input.data() + k * width.bytes), WordOf(slots[i][c]))
                            << form.name << ", " << width.bits << " bits, " << channels << " channels: sample " << k;
                    }
                }
            }
        }
    }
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
    const std::vector<float> samples = EightBitSteps(200000);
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
