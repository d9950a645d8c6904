// The replay of captures whose arrival times cannot be trusted: they are
// checked before anything is sent, long gaps are shortened, and a close
// request (WM_QUIT in the loop) ends a pause. On both builds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "probe/probe.h"
#include "messaging/sb_wire_build.h"
#include "output/capture.h"
#include "tests/support/capture_window.h"
#include "tests/support/test_files.h"

namespace {

// An ordinary arrival time in seconds. A double of this size resolves about 0.0000002 s, so adding
// 0.25 keeps the three decimals that the table prints.
constexpr double kNow = 1709210096.789;

// A capture of one presence query per arrival time.
std::string CaptureOf(const std::string &name, const std::vector<double> &arrivals)
{
    // Every record holds the same query, so all records are equally long and differ only in their
    // arrival times. The envelope only points into `query`, which must therefore outlive the loop.
    const std::string path = test_files::FreshPath(name);
    CaptureWriter capture;
    std::string error;
    EXPECT_TRUE(CaptureOpen(&capture, path, &error)) << error;
    std::vector<uint8_t> query = BuildQuery(QUERY_PRESENCE);
    const COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(query.size()), query.data()};
    for (double arrival : arrivals) {
        CaptureWrite(&capture, arrival, envelope, 1);
    }
    // Closed before the path is handed out, because the callers read the file back at once.
    CaptureClose(&capture);
    return path;
}

// The replay's table as one text.
void KeepLine(const char *line, void *table)
{
    *static_cast<std::string *>(table) += line;
}

TEST(Replay, ArrivalTimesThatAreNoTimesAreRefusedByRecord)
{
    // Ordered comparisons with NaN are false, so a check that only looks for times running
    // backwards would let it pass.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> arrivals;
        const char *said;
    };
    // 1e300 and -5.0 are finite and are still refused as times. A step back of 100 s is refused
    // too, while the 30 s step in the gaps test below is accepted.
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
        std::string table;
        EXPECT_FALSE(ReplayCapture(self.handle(), target.handle(), path, true, KeepLine, &table, &outcome, &error));
        EXPECT_NE(std::string::npos, error.find(c.said)) << error;
        std::remove(path.c_str());
    }
    // One target serves all the cases, so a single message sent in any of them fails here.
    EXPECT_TRUE(target.received.empty()) << "nothing is sent from a capture that is refused";
}

TEST(Replay, DamagedCapturesAreRefusedByRecordBeforeAnythingIsSent)
{
    // Two good records, then the damage: the replay reads the capture
    // through before it sends, so nothing goes out.
    const std::string good = test_files::ReadAll(CaptureOf("good.tvcap", {kNow, kNow + 1}));
    const size_t record = good.size() / 2 - 4;  // (8 + 2 records) / 2 - 4
    ASSERT_EQ(8 + 2 * record, good.size());
    // Appends a copy of the first record as record 3, with only its size (offset 0) and cbData
    // (offset 20) overwritten. The bytes that follow keep their real length, so the two fields
    // alone carry the damage.
    const auto with_size = [&](uint32_t size, uint32_t cb_data) {
        std::string bytes = good.substr(0, 8 + record);
        std::string third = good.substr(8, record);
        std::memcpy(&third[0], &size, 4);
        std::memcpy(&third[20], &cb_data, 4);
        return bytes + good.substr(8 + record) + third;
    };
    const uint32_t message = static_cast<uint32_t>(record - CAPTURE_RECORD_HEADER_BYTES);
    // The 1 MiB case has a size and cbData that agree with each other, yet it must be called
    // damaged and not cut short: the limit has to be applied before the missing bytes are noticed.
    // In the last case 28 + 0xFFFFFFFF wraps to 27 in 32 bits, so a sum taken in 32 bits could
    // match.
    const struct {
        const char *name;
        std::string bytes;
        const char *said;
    } cases[] = {
        {"no tag", "TVCAP002" + good.substr(8), "is not a capture file"},
        {"empty", "", "is not a capture file"},
        {"cut in a record's header", good + good.substr(8, 10), "record 3 is cut short"},
        {"cut in a message", good + good.substr(8, record - 1), "record 3 is cut short"},
        {"a size that lies", with_size(static_cast<uint32_t>(record + 1), message), "record 3 is damaged"},
        {"a message beyond 1 MiB", with_size(CAPTURE_RECORD_HEADER_BYTES + (1u << 20) + 1, (1u << 20) + 1),
         "record 3 is damaged"},
        {"a size that wraps", with_size(27, 0xFFFFFFFFu), "record 3 is damaged"},
    };
    CaptureWindow self;
    CaptureWindow target;
    for (const auto &c : cases) {
        const std::string path = test_files::FreshPath("damaged.tvcap");
        // Binary mode, as text mode on Windows would expand each newline byte and shift the
        // damage.
        std::FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, file);
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), file);
        std::fclose(file);
        ReplayOutcome outcome;
        std::string error;
        std::string table;
        EXPECT_FALSE(ReplayCapture(self.handle(), target.handle(), path, true, KeepLine, &table, &outcome, &error))
            << c.name;
        EXPECT_NE(std::string::npos, error.find(c.said)) << c.name << ": " << error;
        std::remove(path.c_str());
    }
    EXPECT_TRUE(target.received.empty()) << "nothing is sent from a capture that is refused";
}

TEST(Replay, LongGapsAreShortenedAndSmallStepsBackAreNoPause)
{
    CaptureWindow self;
    CaptureWindow target;
    // The same answer that CaptureOf passes for each record, so no record counts as differing.
    target.fallback = 1;
    // The gaps are 0.25 s, nearly 1e9 s and -30 s. The second is cut to 10 s, which puts record 3
    // at 0.25 + 10 = 10.250; the step back adds nothing, so record 4 has that time too.
    const std::string path = CaptureOf("gaps.tvcap", {kNow, kNow + 0.25, kNow + 1e9, kNow + 1e9 - 30.0});
    ReplayOutcome outcome;
    std::string error;
    std::string table;
    ASSERT_TRUE(ReplayCapture(self.handle(), target.handle(), path, true, KeepLine, &table, &outcome, &error)) << error;
    EXPECT_EQ(4, outcome.sent);
    EXPECT_EQ(0, outcome.differing);
    EXPECT_EQ(4u, target.received.size());
    // The table's times: when each was replayed.
    EXPECT_NE(std::string::npos, table.find("      2       0.250  query 0")) << table;
    EXPECT_NE(std::string::npos, table.find("      3      10.250  query 0")) << table;
    EXPECT_NE(std::string::npos, table.find("(pause shortened)")) << table;
    EXPECT_NE(std::string::npos, table.find("      4      10.250  query 0")) << table;
}

TEST(Replay, AClosingLoopEndsAPause)
{
    CaptureWindow self;
    CaptureWindow target;
    target.fallback = 1;
    const std::string path = CaptureOf("pause.tvcap", {kNow, kNow + 1e9});
    // The quit request belongs to this thread and waits until a message loop fetches it, so it is
    // already pending when the pause before record 2 begins.
    PostQuitMessage(0);
    ReplayOutcome outcome;
    std::string error;
    std::string table;
    // Being closed is no failure: the replay still returns true, and the outcome shows one of two
    // messages sent.
    ASSERT_TRUE(ReplayCapture(self.handle(), target.handle(), path, false, KeepLine, &table, &outcome, &error)) << error;
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(1, outcome.sent);
    EXPECT_EQ(2, outcome.messages);
    EXPECT_EQ(1u, target.received.size());
}

}  // namespace
