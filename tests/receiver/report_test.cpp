// The receiver's UTC text, summary and WAV file.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "receiver/receiver.h"
#include "receiver/wav.h"
#include "tests/support/test_files.h"

namespace {

// Checks what the receiver reports after a run: UTC text made from extended-precision seconds, the
// JSON summary built from run, intake and consumer figures, and a WAV file of float frames. Each
// test fills its inputs by hand and compares the resulting text or bytes, so no blocks are
// streamed and no state passes between tests. The summary tests search for fragments together with
// their punctuation, which ties them to the exact spacing and number format. The timeline is
// tested twice, first for how it thins itself over a long run and then for how its points become
// columns in the summary.
TEST(ReceiverReport, UtcTextOfKnownInstants)
{
    struct Case {
        double seconds;
        const char *text;
    };
    // The rows sit where calendar arithmetic tends to slip: a leap day in a century year, 2^31
    // seconds (one more than a signed 32-bit count holds) and times before 1970. For -0.5 the
    // seconds must round down, not toward zero, so the text is 23:59:59 of the day before with 500
    // ms. The last row is exactly -40587 days of 86400 seconds.
    const Case cases[] = {
        {0.0, "1970-01-01 00:00:00.000"},
        {1709210096.789, "2024-02-29 12:34:56.789"},
        {951782400.0, "2000-02-29 00:00:00.000"},
        {2147483648.0, "2038-01-19 03:14:08.000"},
        {-0.5, "1969-12-31 23:59:59.500"},
        {-3506716800.0, "1858-11-17 00:00:00.000"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.text, UtcText(UTL_Ext80FromDouble(c.seconds)));
    }
}

// Stamps come from another process: whatever they hold, the text is a time
// or says it is none.
TEST(ReceiverReport, UtcTextOfWhatIsNoTime)
{
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        Extended80 seconds;
        const char *text;
    };
    // The significand is in bytes 0 to 7, and sign and exponent are in bytes 8 and 9, low byte
    // first. The exponent word becomes 0x7FFE; one more, 0x7FFF, would mean infinity or NaN
    // instead of a finite value.
    Extended80 largest{};  // the largest finite extended value, far beyond a double
    std::memset(largest.bytes, 0xFF, 8);
    largest.bytes[8] = 0xFE;
    largest.bytes[9] = 0x7F;
    Extended80 smallest = largest;
    // Sets the sign bit above the same exponent, which gives the negative value of equal
    // magnitude.
    smallest.bytes[9] = 0xFF;
    // 253402300799.9995 and a little: below 10000-01-01, but not by a millisecond.
    const Extended80 just_below_end{{0x00, 0xFF, 0xFF, 0xFF, 0x05, 0xD1, 0xFF, 0xEB, 0x24, 0x40}};
    // Text exists from the start of year 0 up to the last millisecond of 9999, and the rows test
    // both sides of each end. 9.3e15 seconds are 9.3e18 milliseconds, more than the 9.22e18 a
    // signed 64-bit count holds, so the range has to be judged before such a conversion.
    const Case cases[] = {
        {UTL_Ext80FromDouble(infinity), UTC_NOT_A_TIME},
        {UTL_Ext80FromDouble(-infinity), UTC_NOT_A_TIME},
        {UTL_Ext80FromDouble(std::numeric_limits<double>::quiet_NaN()), UTC_NOT_A_TIME},
        {UTL_Ext80FromDouble(1e300), UTC_NOT_A_TIME},
        {UTL_Ext80FromDouble(-1e300), UTC_NOT_A_TIME},
        {UTL_Ext80FromDouble(9.3e15), UTC_NOT_A_TIME},
        {largest, UTC_NOT_A_TIME},
        {smallest, UTC_NOT_A_TIME},
        {UTL_Ext80FromDouble(253402300800.0), UTC_NOT_A_TIME},
        {UTL_Ext80FromDouble(253402300799.999), "9999-12-31 23:59:59.999"},
        {UTL_Ext80FromDouble(-62167219200.0), "0000-01-01 00:00:00.000"},
        {UTL_Ext80FromDouble(-62167219200.001), UTC_NOT_A_TIME},
        {just_below_end, UTC_NOT_A_TIME},  // rounds up to the end as a count of milliseconds
    };
    for (const Case &c : cases) {
        // Most rows expect the same text, so the row's index, taken from its address, tells which
        // one failed.
        EXPECT_EQ(c.text, UtcText(c.seconds)) << "case " << (&c - cases);
    }
    // The known flag is set while the value is infinite: the summary must print the words as a
    // JSON string, since the flag alone does not make the stamp a time.
    ConsumerFigures consumer;
    consumer.next_frame_time_known = true;
    consumer.next_frame_time = UTL_Ext80FromDouble(infinity);
    EXPECT_NE(std::string::npos, SummaryJson({}, {}, consumer).find("\"next_frame_utc\": \"not a time\""));
}

TEST(ReceiverReport, SummaryNamesEveryFigure)
{
    RunFigures run;
    // Ten blocks in 2 seconds give the expected 5 per second, and the per-second counts 4 and 6
    // below add up to the same ten.
    run.seconds = 2.0;
    IntakeFigures intake;
    // The index is the block type itself, so the output names types 1 to 3. The refused block is
    // counted apart: "blocks" stays at 10.
    intake.blocks_by_type[3] = 10;
    intake.blocks_refused = 1;
    intake.blocks_per_second = {4, 6};
    ConsumerFigures consumer;
    consumer.frames_consumed = 44100;
    consumer.wav_problem = "a \"quoted\" reason";
    consumer.stamps.not_a_time_failures = 3;
    consumer.stamps.tolerance = 0.25;
    // The order is known flag, minimum, median, maximum, 95th percentile. For the ring wait the
    // 2.0 is not printed; the device delay below prints its 0.04 as "p95", ahead of the maximum.
    consumer.ring_wait_s = {true, 0.5, 1.5, 2.5, 2.0};
    consumer.play_asked = true;
    consumer.device_delay_s = {true, 0.01, 0.02, 0.05, 0.04};
    const std::string json = SummaryJson(run, intake, consumer);
    // Figures left unset must appear as null or an empty list and not vanish. The last fragment
    // ends with the closing brace of the document, so "wav_problem" has to stay the last key.
    for (const char *expected :
         {"\"ring_wait_s\": {\"min\": 0.5, \"median\": 1.5, \"max\": 2.5},",
          "\"device_delay_s\": {\"min\": 0.01, \"median\": 0.02, \"p95\": 0.04, \"max\": 0.05}}",
          "\"blocks\": 10,", "\"blocks_by_type\": {\"1\": 0, \"2\": 0, \"3\": 10},", "\"blocks_refused\": 1,",
          "\"blocks_per_second\": 5,", "\"blocks_per_second_timeline\": [4, 6],", "\"frames_consumed\": 44100,",
          "\"latency_s\": null,", "\"frequency_min_hz\": null,", "\"stamp_check_failures\": 3,",
          "\"not_a_time\": 3,", "\"stamp_tolerance_frames\": 0.25,", "\"outputs_incomplete\": [],",
          "\"wav_problem\": \"a \\\"quoted\\\" reason\"\n}"}) {
        EXPECT_NE(std::string::npos, json.find(expected)) << expected << " in\n" << json;
    }
    // Two entries show the separator between objects, and the quotes in the first file name show
    // that names are escaped as well as reasons.
    run.outputs_incomplete = {{"take \"1\".wav", "the recording stopped"}, {"c.tvcap", "a write failed"}};
    EXPECT_NE(std::string::npos,
              SummaryJson(run, intake, consumer)
                  .find("\"outputs_incomplete\": [{\"file\": \"take \\\"1\\\".wav\", \"problem\": \"the recording "
                        "stopped\"}, {\"file\": \"c.tvcap\", \"problem\": \"a write failed\"}],"));
}

TEST(ReceiverReport, TheTimelineSpansALongRunInBoundedSpace)
{
    // Ten hours sampled every 100 ms (with a late timer now and then): the
    // timeline keeps evenly spaced points from the start to near the end.
    Timeline timeline;
    for (int64_t tick = 0; tick <= 360000; ++tick) {
        TimelinePoint point;
        // Ticks 3, 10, 17 and so on come 30 ms late, for example 0.33 s in place of 0.3 s. The
        // delay is shorter than a tick, so the times still rise.
        point.seconds = static_cast<double>(tick) * 0.1 + (tick % 7 == 3 ? 0.03 : 0.0);
        // The tick number doubles as the block count, so a point kept twice or out of order shows
        // in the last check of the loop below.
        point.blocks_taken = tick;
        TimelineAdd(&timeline, point);
        // Checked after each addition, because the limit must hold during the run and not just at
        // its end.
        ASSERT_LE(timeline.points.size(), TIMELINE_MOST_POINTS);
    }
    const std::vector<TimelinePoint> &points = timeline.points;
    ASSERT_GE(points.size(), TIMELINE_MOST_POINTS / 2);
    EXPECT_EQ(0.0, points.front().seconds);
    EXPECT_GT(points.back().seconds, 36000.0 - 2 * timeline.interval_s);
    // With no more than TIMELINE_MOST_POINTS points, a shorter interval could not reach across
    // 36000 s.
    EXPECT_GE(timeline.interval_s, 36000.0 / static_cast<double>(TIMELINE_MOST_POINTS));
    for (size_t i = 1; i < points.size(); ++i) {
        const double step = points[i].seconds - points[i - 1].seconds;
        ASSERT_GT(step, 0.0) << i;
        // A gap of two whole intervals would mean that a point is missing between the two.
        ASSERT_LT(step, 2 * timeline.interval_s) << i;
        ASSERT_GT(points[i].blocks_taken, points[i - 1].blocks_taken);
    }
    const double mean_step = (points.back().seconds - points.front().seconds) / static_cast<double>(points.size() - 1);
    // If each late sample moved the next due time along with it, the delays would add up and the
    // mean step would drift above the interval.
    EXPECT_NEAR(timeline.interval_s, mean_step, 0.05 * timeline.interval_s) << "late samples push nothing back";
}

TEST(ReceiverReport, TheTimelineIsInTheSummaryAsColumns)
{
    RunFigures run;
    TimelinePoint point;
    point.fill_level = 100;
    point.blocks_taken = 3;
    TimelineAdd(&run.timeline, point);
    // The same point is changed and added again, so fill level 100 and 3 blocks taken appear in
    // both columns. A step of 0.25 s is longer than the 0.1 s interval, so this second point is
    // kept.
    point.seconds = 0.25;
    point.frequency_known = true;
    point.frequency_hz = 1234.5;
    point.blocks_refused = 1;
    TimelineAdd(&run.timeline, point);
    const std::string json = SummaryJson(run, IntakeFigures{}, ConsumerFigures{});
    EXPECT_NE(std::string::npos,
              json.find("\"timeline\": {\"interval_s\": 0.1, \"seconds\": [0, 0.25], \"frequency_hz\": [null, 1234.5], "
                        "\"fill_level\": [100, 100], \"blocks_taken\": [3, 3], \"blocks_refused\": [0, 1], "
                        "\"frames_consumed\": [0, 0]},"))
        << json;
}

TEST(ReceiverReport, WavFileOfFloatFrames)
{
    const std::string path = test_files::FreshPath("take.wav");
    WavWriter wav;
    ASSERT_TRUE(WavOpen(&wav, path, 2, 22050.0));
    const float frames[] = {0.25f, -0.5f, 1.0f, -1.0f, 0.0f, 0.125f};
    ASSERT_TRUE(WavAppend(&wav, frames, 2));
    // The count is in frames of two floats, so the third frame starts at float 4. Two calls show
    // that an append continues where the last one stopped.
    ASSERT_TRUE(WavAppend(&wav, frames + 4, 1));
    ASSERT_TRUE(WavClose(&wav));
    const std::string bytes = test_files::ReadAll(path);
    // The header takes 58 bytes: 12 for RIFF and WAVE, 26 for "fmt ", 12 for "fact" and 8 for the
    // start of "data". With 24 bytes of samples the file has 82.
    ASSERT_EQ(58u + sizeof frames, bytes.size());
    // Copying avoids a misaligned read, as offsets such as 46 and 54 are not multiples of 4. The
    // bytes are taken in the host's order, which must be little-endian to match the file.
    auto u32 = [&bytes](size_t at) {
        uint32_t value;
        std::memcpy(&value, bytes.data() + at, 4);
        return value;
    };
    auto u16 = [&bytes](size_t at) {
        uint16_t value;
        std::memcpy(&value, bytes.data() + at, 2);
        return value;
    };
    EXPECT_EQ("RIFF", bytes.substr(0, 4));
    // The RIFF size leaves out its own 8-byte chunk header: 82 - 8 = 74.
    EXPECT_EQ(bytes.size() - 8, u32(4));
    EXPECT_EQ("WAVEfmt ", bytes.substr(8, 8));
    EXPECT_EQ(18u, u32(16));
    EXPECT_EQ(3, u16(20)) << "IEEE float";
    EXPECT_EQ(2, u16(22));
    EXPECT_EQ(22050u, u32(24));
    // A frame is 2 channels of 4 bytes, so 8 bytes, and a second takes 176400.
    EXPECT_EQ(22050u * 8, u32(28));
    EXPECT_EQ(8, u16(32));
    EXPECT_EQ(32, u16(34));
    EXPECT_EQ("fact", bytes.substr(38, 4));
    EXPECT_EQ(3u, u32(46)) << "frames";
    EXPECT_EQ("data", bytes.substr(50, 4));
    EXPECT_EQ(sizeof frames, u32(54));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 58, frames, sizeof frames));
}

}  // namespace
