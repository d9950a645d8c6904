// The receiver's check of the test tone on synthetic streams: the tone as the
// sender makes it, quantized as each width carries it, whole and damaged.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "messaging/sb_convert.h"
#include "receiver/receiver.h"
#include "tests/sender/tone_reference.h"

namespace {

// `seconds` of the tone at `rate`, as the receiver's ring holds it after the
// width's round trip.
struct Stream {
    // Both sides have the same length, since Tone adds one sample to each per frame. Check relies
    // on this when it uses a position found in the left side for the right.
    std::vector<float> left, right;
};

Stream Tone(double rate, double seconds, int32_t bits)
{
    ToneReference tone;
    Stream stream;
    // A fraction of a frame is dropped: 11025 Hz for 10.5 s is 115762.5 and gives 115762 frames.
    const auto frames = static_cast<size_t>(rate * seconds);
    for (size_t i = 0; i < frames; ++i) {
        float left, right;
        tone.Next(rate, &left, &right);
        // Rounding comes after the tone has moved on, so it never feeds back into the phase.
        // Streams of 32 bits keep the floats as they are.
        if (bits == 8) {
            left = sb_u8_to_float(sb_float_to_u8(left));
            right = sb_u8_to_float(sb_float_to_u8(right));
        } else if (bits == 16) {
            left = sb_s16_to_float(sb_float_to_s16(left));
            right = sb_s16_to_float(sb_float_to_s16(right));
        }
        stream.left.push_back(left);
        stream.right.push_back(right);
    }
    return stream;
}

ToneCheck Check(const Stream &stream, int32_t channels, int32_t bits, double rate)
{
    // One state serves all reads of a stream. A fresh one per read would miss a break that falls
    // between two reads.
    ToneCheck check;
    // In reads of a few hundred frames, as the consumer takes them.
    for (size_t at = 0; at < stream.left.size(); at += 777) {
        // The last read is shorter: 22050 frames make 28 reads of 777 and one of 294.
        const auto count = static_cast<int32_t>(std::min<size_t>(777, stream.left.size() - at));
        // A mono stream passes no right side, so the check has to manage with the left alone. With
        // four channels just the first two are passed, along with the true channel count.
        ToneCheckFrames(&check, &stream.left[at], channels >= 2 ? &stream.right[at] : nullptr, count, channels, bits,
                        rate);
    }
    return check;
}

struct Layout {
    int32_t channels, bits;
    double rate;
};

const Layout kLayouts[] = {
    {2, 16, 22050.0}, {2, 8, 22050.0}, {2, 32, 48000.0}, {2, 32, 8000.0}, {1, 16, 22050.0}, {1, 8, 11025.0},
    {1, 32, 8000.0},  {4, 16, 44100.0},
};

TEST(ToneCheck, AWholeToneSweepsItsRangeWithoutFault)
{
    for (const Layout &layout : kLayouts) {
        // At 5 s per sweep, 10.5 s leave room for at least one whole sweep wherever the check
        // starts to measure.
        const ToneCheck check = Check(Tone(layout.rate, 10.5, layout.bits), layout.channels, layout.bits, layout.rate);
        const std::string what = std::to_string(layout.channels) + "x" + std::to_string(layout.bits) + " at " +
                                 std::to_string(static_cast<int>(layout.rate));
        EXPECT_EQ(0, check.discontinuities) << what;
        EXPECT_EQ(0, check.amplitude_errors) << what;
        EXPECT_EQ(0, check.out_of_range) << what;
        const double slack = layout.bits == 8 ? 25.0 : 10.0;  // 8-bit samples blur the estimate
        EXPECT_NEAR(100.0, check.frequency_min_hz, slack) << what;
        EXPECT_NEAR(1900.0, check.frequency_max_hz, slack) << what;
        // Stops the test here when no sweep was completed, as the mean below divides by this
        // count.
        ASSERT_GE(check.sweeps, 1) << what;
        EXPECT_NEAR(5.0, check.sweep_seconds_sum / static_cast<double>(check.sweeps), 0.05) << what;
    }
}

TEST(ToneCheck, LostRepeatedAndForeignFramesAreBreaks)
{
    for (const Layout &layout : kLayouts) {
        const Stream whole = Tone(layout.rate, 2.0, layout.bits);
        const std::string what = std::to_string(layout.channels) + "x" + std::to_string(layout.bits) + " at " +
                                 std::to_string(static_cast<int>(layout.rate));
        const auto at = static_cast<ptrdiff_t>(whole.left.size() / 2);  // a second into the stream
        Stream lost = whole;
        // Both sides lose the same frames, so left and right still belong together and the only
        // damage is one jump in time.
        lost.left.erase(lost.left.begin() + at, lost.left.begin() + at + 1234);
        lost.right.erase(lost.right.begin() + at, lost.right.begin() + at + 1234);
        EXPECT_EQ(1, Check(lost, layout.channels, layout.bits, layout.rate).discontinuities) << what << " lost";

        Stream repeated = whole;
        // The copy is taken from the whole stream because a vector cannot insert a range of
        // itself. It ends where the original goes on, so only the jump back of 2999 frames at its
        // start is a break. The lowest rate puts `at` at 8000, which leaves enough frames before
        // it.
        repeated.left.insert(repeated.left.begin() + at, whole.left.begin() + at - 2999, whole.left.begin() + at);
        repeated.right.insert(repeated.right.begin() + at, whole.right.begin() + at - 2999,
                              whole.right.begin() + at);
        EXPECT_EQ(1, Check(repeated, layout.channels, layout.bits, layout.rate).discontinuities)
            << what << " repeated";

        Stream foreign = whole;
        foreign.left[static_cast<size_t>(at)] = -foreign.left[static_cast<size_t>(at)] * 0.5f + 0.4f;
        // One wrong frame can count twice, on the way in and on the way out, so the test sets only
        // a lower limit.
        EXPECT_GE(Check(foreign, layout.channels, layout.bits, layout.rate).discontinuities, 1) << what << " foreign";
    }
}

TEST(ToneCheck, AToneOutsideTheRangeAndAWrongAmplitudeAreSeen)
{
    Stream high;
    Stream quiet;
    for (int i = 0; i < 22050; ++i) {
        // 3000 Hz lies above the 1900 Hz top of the sweep. A third of this phase gives the quiet
        // tone 1000 Hz, inside the range, so its only fault is the halved amplitude.
        const double phase = 2.0 * 3.14159265358979 * 3000.0 * i / 22050.0;
        high.left.push_back(static_cast<float>(std::sin(phase)));
        high.right.push_back(static_cast<float>(std::cos(phase)));
        quiet.left.push_back(static_cast<float>(0.5 * std::sin(phase / 3.0)));
        quiet.right.push_back(static_cast<float>(0.5 * std::cos(phase / 3.0)));
    }
    // The limit leaves slack for frames without a frequency estimate. Amplitude can be told from a
    // single sine and cosine pair, so the line below expects every frame to count.
    EXPECT_GT(Check(high, 2, 32, 22050.0).out_of_range, 20000);
    EXPECT_EQ(22050, Check(quiet, 2, 32, 22050.0).amplitude_errors);
}

}  // namespace
