// The replay of captures whose arrival times cannot be trusted: they are
// checked before anything is sent, long gaps are shortened, and a close
// request (WM_QUIT in the loop) ends a pause. On both builds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "probe/probe.h"
#include "messaging/sb_wire_build.h"
#include "output/capture.h"
#include "tests/support/capture_window.h"
#include "tests/support/test_files.h"

namespace {

constexpr double kNow = 1709210096.789;

// A capture of one presence query per arrival time.
std::string CaptureOf(const std::string &name, const std::vector<double> &arrivals)
{
    const std::string path = test_files::FreshPath(name);
    CaptureWriter capture;
    std::string error;
    EXPECT_TRUE(CaptureOpen(&capture, path, &error)) << error;
    std::vector<uint8_t> query = BuildQuery(QUERY_PRESENCE);
    const COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(query.size()), query.data()};
    for (double arrival : arrivals) {
        CaptureWrite(&capture, arrival, envelope, 1);
    }
    CaptureClose(&capture);
    return path;
}

TEST(Replay, ArrivalTimesThatAreNoTimesAreRefusedByRecord)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> arrivals;
        const char *said;
    };
    const Case cases[] = {
        {{kNow, nan, kNow + 1}, "record 2 has an arrival time that is no time"},
        {{infinity}, "record 1 has an arrival time that is no time"},
        {{kNow, kNow + 1, -infinity}, "record 3 has an arrival time that is no time"},
        {{kNow, kNow, 1e300}, "record 3 has an arrival time that is no time"},
        {{-5.0}, "record 1 has an arrival time that is no time"},
        {{kNow, kNow - 100.0}, "record 2 arrived 100.000 s before record 1"},
    };
    CaptureWindow self;
    CaptureWindow target;
    for (const Case &c : cases) {
        const std::string path = CaptureOf("bad.tvcap", c.arrivals);
        ReplayOutcome outcome;
        std::string error;
        EXPECT_FALSE(ReplayCapture(self.handle(), target.handle(), path, true, &outcome, &error));
        EXPECT_NE(std::string::npos, error.find(c.said)) << error;
        std::remove(path.c_str());
    }
    EXPECT_TRUE(target.received.empty()) << "nothing is sent from a capture that is refused";
}

TEST(Replay, LongGapsAreShortenedAndSmallStepsBackAreNoPause)
{
    CaptureWindow self;
    CaptureWindow target;
    target.fallback = 1;
    const std::string path = CaptureOf("gaps.tvcap", {kNow, kNow + 0.25, kNow + 1e9, kNow + 1e9 - 30.0});
    ReplayOutcome outcome;
    std::string error;
    ASSERT_TRUE(ReplayCapture(self.handle(), target.handle(), path, true, &outcome, &error)) << error;
    EXPECT_EQ(4, outcome.sent);
    EXPECT_EQ(0, outcome.differing);
    EXPECT_EQ(4u, target.received.size());
    // The table's times: when each was replayed.
    EXPECT_NE(std::string::npos, outcome.table.find("      2       0.250  query 0")) << outcome.table;
    EXPECT_NE(std::string::npos, outcome.table.find("      3      10.250  query 0")) << outcome.table;
    EXPECT_NE(std::string::npos, outcome.table.find("(pause shortened)")) << outcome.table;
    EXPECT_NE(std::string::npos, outcome.table.find("      4      10.250  query 0")) << outcome.table;
}

TEST(Replay, AClosingLoopEndsAPause)
{
    CaptureWindow self;
    CaptureWindow target;
    target.fallback = 1;
    const std::string path = CaptureOf("pause.tvcap", {kNow, kNow + 1e9});
    PostQuitMessage(0);
    ReplayOutcome outcome;
    std::string error;
    ASSERT_TRUE(ReplayCapture(self.handle(), target.handle(), path, false, &outcome, &error)) << error;
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(1, outcome.sent);
    EXPECT_EQ(2, outcome.messages);
    EXPECT_EQ(1u, target.received.size());
}

}  // namespace
