// The probe against receivers in this process: one built on the receiving
// half passes every check; receivers with one fault each are caught by the
// check of that fault. On both builds.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "messaging/sb_receive.h"
#include "probe/probe.h"
#include "tests/probe/planted_receivers.h"
#include "tests/support/capture_window.h"
#include "utils/utl.h"

namespace {

class ProbeAgainst : public ::testing::Test {
protected:
    // The table, and in *largest the largest message the receiver was sent.
    ProbeResult Run(Fault fault, size_t *largest = nullptr)
    {
        UTL_Init();
        static int serial = 0;
        HWND window = MakePlantedReceiver("TvProbed" + std::to_string(serial++), fault);
        EXPECT_NE(nullptr, window);
        const ProbeResult result = RunProbe(self.handle(), window);
        if (largest != nullptr) {
            *largest = PlantedReceiverLargestMessage(window);
        }
        DestroyPlantedReceiver(window);
        return result;
    }

    static std::vector<std::string> Failed(const ProbeResult &result)
    {
        std::vector<std::string> failed;
        for (const ProbeRow &row : result.rows) {
            if (!row.pass && row.mode != "skipped" && row.mode != "info") {
                failed.push_back(row.behaviour);
            }
        }
        return failed;
    }

    static bool Contains(const std::vector<std::string> &behaviours, const std::string &behaviour)
    {
        return std::find(behaviours.begin(), behaviours.end(), behaviour) != behaviours.end();
    }

    CaptureWindow self;
};

TEST_F(ProbeAgainst, TheReceivingHalfPassesEveryCheckExactly)
{
    const ProbeResult result = Run(Fault::None);
    EXPECT_FALSE(result.consumes);
    EXPECT_EQ(0, result.failed) << ProbeTable(result);
    EXPECT_GE(result.passed, 50);
    for (const ProbeRow &row : result.rows) {
        EXPECT_TRUE(row.mode == "exact" || row.mode == "info") << row.behaviour;
    }
    const std::string json = ProbeJson(result, "TvProbed");
    EXPECT_NE(std::string::npos, json.find("\"failed\": 0,"));
    EXPECT_NE(std::string::npos, json.find("\"behaviour\": \"ignores bytes that do not fill a frame\""));
}

// A planted fault and the rows the probe must fail for it; with `only`, no
// other row may fail.
struct FaultCase {
    const char *name;
    Fault fault;
    std::vector<std::string> must_fail;
    bool only;
};

const FaultCase kFaultCases[] = {
    // It answers 0 for its free space while empty: the sum is wrong, and the
    // probe finds no room for its blocks.
    {"FillLevelForFreeSpace", Fault::FillLevelForFreeSpace,
     {"reports free space and fill level that add up to 65535", "has room for the block checks"}, true},
    // It claims INT32_MAX frames of room: the probe must not size a block by
    // it, and says why it checks no blocks.
    {"BoundlessFreeSpace", Fault::BoundlessFreeSpace,
     {"reports free space and fill level that add up to 65535", "has room for the block checks"}, true},
    // The same claim once it holds frames: the probe's own checks of its room
    // fail, and no block is sized by the claim.
    {"BoundlessFreeSpaceOnceFilled", Fault::BoundlessFreeSpaceOnceFilled,
     {"takes a block exactly as large as its free space",
      "refuses a block one frame larger than its free space, after about 500 ms"},
     false},
    {"StoresTrailingBytes", Fault::StoresTrailingBytes, {"ignores bytes that do not fill a frame"}, true},
    // Named: the row that must fail once its window is gone; the others are
    // not this fault's check and may change as rows are added.
    {"DiesOnShortMessages", Fault::DiesOnShortMessages, {"still answers a query after all of these"}, false},
};

class PlantedFault : public ProbeAgainst, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PlantedFault, IsCaughtByTheRowsOfThatFault)
{
    const FaultCase &planted = GetParam();
    size_t largest = 0;
    const ProbeResult result = Run(planted.fault, &largest);
    // Its largest block: 70000 frames of 8-bit mono (one that cannot fit).
    EXPECT_LE(largest, SB_SAMPLE_HEADER_BYTES + 70000u) << "a block sized by the receiver's claimed room";
    const std::vector<std::string> failed = Failed(result);
    if (planted.only) {
        EXPECT_EQ(planted.must_fail, failed) << ProbeTable(result);
    } else {
        for (const std::string &behaviour : planted.must_fail) {
            EXPECT_TRUE(Contains(failed, behaviour)) << behaviour << "\n" << ProbeTable(result);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ProbeAgainst, PlantedFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST(ProbeJUnit, WritesTheMarkupOfAnswersAsText)
{
    ProbeResult result;
    ProbeRow row;
    row.behaviour = "answers <1> & \"2\"";
    row.sent = "it's";
    row.expected = "1";
    row.seen = std::string("a\x01" "b\xff<");
    result.rows.push_back(row);
    result.failed = 1;
    const std::string xml = ProbeJUnit(result, "T&Q", "2026-01-02T03:04:05", 1.5);
    EXPECT_NE(std::string::npos, xml.find("<testcase name=\"answers &lt;1&gt; &amp; &quot;2&quot; [it&apos;s]\""))
        << xml;
    EXPECT_NE(std::string::npos, xml.find("message=\"expected 1, seen a\\x01b\\xFF&lt;\" type=\"exact\""))
        << xml;
    EXPECT_NE(std::string::npos, xml.find("name=\"tolvane-probe.T&amp;Q\" tests=\"1\" failures=\"1\" errors=\"0\""
                                          " skipped=\"0\" time=\"1.500\" timestamp=\"2026-01-02T03:04:05\""))
        << xml;
}

}  // namespace
