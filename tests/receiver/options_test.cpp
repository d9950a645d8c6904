// The reference receiver's command line.

#include <gtest/gtest.h>

#include "receiver/receiver.h"

namespace {

// Each row is parsed into a new ReceiverOptions and then all nine fields are compared, so a row
// also checks that the options it leaves out keep their defaults. The empty command line in the
// first row pins those defaults by themselves.
TEST(ReceiverOptions, TableOfCommandLines)
{
    struct Case {
        const char *text;
        double rate;
        int32_t channels;
        ConsumePace pace;
        double seconds;
        const char *report;
        const char *wav;
        // The last three fields have initializers, so a row may stop after the WAV path. Rows are
        // filled by position: one that names a capture path must spell out the latency and play
        // values before it, as the last row does with 0.0 and false.
        double latency_ms = 0.0;
        bool play = false;
        const char *capture = "";
    };
    // Beyond plain values, the rows expect option names to match in either case, the last of a
    // repeated option to win ("/ch=3 /ch=4" gives 4), and quotes to keep spaces in a path without
    // becoming part of it.
    const Case cases[] = {
        {"", 22050.0, 2, ConsumePace::Realtime, 0.0, "", ""},
        {"/SR=48000 /Ch=1", 48000.0, 1, ConsumePace::Realtime, 0.0, "", ""},
        {"/consume=fast /seconds=2.5", 22050.0, 2, ConsumePace::Fast, 2.5, "", ""},
        {"/consume=none /report=out.json /wav=take.wav", 22050.0, 2, ConsumePace::None, 0.0, "out.json", "take.wav"},
        {"/wav=\"C:\\My Takes\\a b.wav\"  /report=r", 22050.0, 2, ConsumePace::Realtime, 0.0, "r",
         "C:\\My Takes\\a b.wav"},
        {"/ch=3 /ch=4", 22050.0, 4, ConsumePace::Realtime, 0.0, "", ""},
        {"/latency=150 /play", 22050.0, 2, ConsumePace::Realtime, 0.0, "", "", 150.0, true},
        {"/PLAY /Latency=62.5 /consume=realtime", 22050.0, 2, ConsumePace::Realtime, 0.0, "", "", 62.5, true},
        {"/latency=1e3", 22050.0, 2, ConsumePace::Realtime, 0.0, "", "", 1000.0, false},
        {"/capture=run.tvcap /CAPTURE=\"a b.tvcap\" /wav=w", 22050.0, 2, ConsumePace::Realtime, 0.0, "", "w", 0.0,
         false, "a b.tvcap"},
    };
    for (const Case &c : cases) {
        ReceiverOptions options;
        std::string error;
        // A refused line ends the whole test here, since its fields would mean nothing; the rows
        // after it are then not run.
        ASSERT_TRUE(ParseReceiverOptions(c.text, &options, &error)) << c.text << ": " << error;
        // Exact comparison of doubles works because values such as 2.5 and 62.5 have exact binary
        // forms; a row with a value like 0.1 must use the same literal in both places.
        EXPECT_EQ(c.rate, options.sample_rate) << c.text;
        EXPECT_EQ(c.channels, options.channels) << c.text;
        EXPECT_EQ(c.pace, options.pace) << c.text;
        EXPECT_EQ(c.seconds, options.seconds) << c.text;
        EXPECT_EQ(c.report, options.report_path) << c.text;
        EXPECT_EQ(c.wav, options.wav_path) << c.text;
        EXPECT_EQ(c.latency_ms, options.latency_ms) << c.text;
        EXPECT_EQ(c.play, options.play) << c.text;
        EXPECT_EQ(c.capture, options.capture_path) << c.text;
    }
}

TEST(ReceiverOptions, BadLinesAreRefusedWithTheReason)
{
    struct Case {
        const char *text;
        const char *reason;  // a part of the message
    };
    // "nan" has its own rows because every ordered comparison with NaN is false, so a test such as
    // "value <= 0" would let it through. "/play=1" and "/player" require the whole word to match,
    // and the /play conflict is given in both orders so that the refusal can't depend on which
    // option comes first.
    const Case cases[] = {
        {"/dt=8", "unknown option \"/dt=8\""},
        {"/ch=5", "/ch= takes a channel count from 1 to 4"},
        {"/ch=1.5", "/ch= takes"},
        {"/sr=abc", "/sr= takes"},
        {"/sr=0", "/sr= takes"},
        {"/sr=nan", "/sr= takes"},
        {"/consume=slow", "/consume= takes realtime, fast or none"},
        {"/seconds=-1", "/seconds= takes"},
        {"/report=", "/report= needs a file name"},
        {"/capture=", "/capture= needs a file name"},
        {"/wav=\"unclosed", "unclosed quote"},
        {"/latency=0", "/latency= takes a positive number of milliseconds, not \"0\""},
        {"/latency=-150", "/latency= takes a positive number"},
        {"/latency=fast", "/latency= takes a positive number"},
        {"/latency=", "/latency= takes a positive number"},
        {"/latency=nan", "/latency= takes a positive number"},
        {"/play=1", "unknown option \"/play=1\""},
        {"/player", "unknown option \"/player\""},
        {"/play /consume=fast", "/play reads at the pace of the audio device"},
        {"/consume=none /play", "/play reads at the pace of the audio device"},
    };
    for (const Case &c : cases) {
        ReceiverOptions options;
        std::string error;
        // Unlike in the table of good lines, a failure here doesn't stop the loop, so one run
        // reports every row that goes wrong.
        EXPECT_FALSE(ParseReceiverOptions(c.text, &options, &error)) << c.text;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << c.text << ": " << error;
    }
}

}  // namespace
