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
    ProbeResult Run(Fault fault, size_t *largest = nullptr, bool consumes = false)
    {
        UTL_Init();
        static int serial = 0;
        HWND window = MakePlantedReceiver("TvProbed" + std::to_string(serial++), fault, consumes);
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

    static const ProbeRow *RowOf(const ProbeResult &result, const std::string &behaviour)
    {
        for (const ProbeRow &row : result.rows) {
            if (row.behaviour == behaviour) {
                return &row;
            }
        }
        return nullptr;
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

constexpr const char *kAddUp = "reports free space and fill level that add up to 65535";
constexpr const char *kMoves = "reports free space and fill level that move with a block";
constexpr const char *kRoom = "has room for the block checks";
constexpr const char *kBlockAnswer = "takes a block and answers the free space that remains";

// A planted fault and the rows the probe must fail for it; with `only`, no
// other row may fail. `advice`: words the first failed row's seen must hold.
struct FaultCase {
    const char *name;
    Fault fault;
    bool consumes;
    std::vector<std::string> must_fail;
    bool only;
    const char *advice;
};

const FaultCase kFaultCases[] = {
    // A consuming receiver without a fault: the tolerant checks must hold it.
    {"ConsumesCorrectly", Fault::None, true, {}, true, ""},
    // It answers 0 for its free space while empty: the sum is wrong, and after
    // a block query 4 does not answer what the block was answered.
    {"FillLevelForFreeSpace", Fault::FillLevelForFreeSpace, false, {kAddUp, kMoves}, true, ""},
    // The common fault: one answered for the other. The sum holds (0 + 65535);
    // the block shows the two swapped, and no block is sized by query 4.
    {"SwapsFreeSpaceAndFillLevel", Fault::SwapsFreeSpaceAndFillLevel, false, {kMoves}, true, "swapped"},
    {"SwapsFreeSpaceAndFillLevelWhileConsuming", Fault::SwapsFreeSpaceAndFillLevel, true, {kMoves}, true,
     "swapped"},
    // Its free space and its blocks' answers one short: the fill level tells.
    {"AnswersOneShort", Fault::AnswersOneShort, false, {kAddUp, kBlockAnswer}, false, ""},
    {"AnswersOneShortWhileConsuming", Fault::AnswersOneShort, true, {kAddUp}, false, ""},
    // It claims INT32_MAX frames of room: the probe must not size a block by
    // it, and says why it checks no blocks.
    {"BoundlessFreeSpace", Fault::BoundlessFreeSpace, false, {kAddUp, kMoves}, true, "query 4 does not answer"},
    // The same claim once it holds frames: caught after the first block, and
    // no block is sized by the claim.
    {"BoundlessFreeSpaceOnceFilled", Fault::BoundlessFreeSpaceOnceFilled, false, {kMoves}, true,
     "query 4 does not answer"},
    {"StoresTrailingBytes", Fault::StoresTrailingBytes, false, {"ignores bytes that do not fill a frame"}, true, ""},
    // Named: the row that must fail once its window is gone; the others are
    // not this fault's check and may change as rows are added.
    {"DiesOnShortMessages", Fault::DiesOnShortMessages, false, {"still answers a query after all of these"}, false,
     "no answer"},
};

class PlantedFault : public ProbeAgainst, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PlantedFault, IsCaughtByTheRowsOfThatFault)
{
    const FaultCase &planted = GetParam();
    size_t largest = 0;
    const ProbeResult result = Run(planted.fault, &largest, planted.consumes);
    EXPECT_EQ(planted.consumes, result.consumes) << ProbeTable(result);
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
    if (!failed.empty()) {
        const ProbeRow *first = RowOf(result, planted.must_fail.empty() ? failed.front() : planted.must_fail.back());
        ASSERT_NE(nullptr, first);
        EXPECT_NE(std::string::npos, first->seen.find(planted.advice)) << first->seen;
    }
    // Every run has the same rows: those that could not run are skipped and
    // say why.
    static const size_t every_row = Run(Fault::None).rows.size();
    EXPECT_EQ(every_row, result.rows.size()) << ProbeTable(result);
    for (const ProbeRow &row : result.rows) {
        if (row.mode == "skipped") {
            EXPECT_EQ(0u, row.seen.find("not run: ")) << row.behaviour << ": " << row.seen;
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
    row.seconds = 0.25;
    result.rows.push_back(row);
    result.failed = 1;
    const std::string xml = ProbeJUnit(result, "T&Q", "2026-01-02T03:04:05", 1.5);
    EXPECT_NE(std::string::npos, xml.find("<testcase name=\"answers &lt;1&gt; &amp; &quot;2&quot; [it&apos;s]\""))
        << xml;
    EXPECT_NE(std::string::npos, xml.find("message=\"expected 1, seen a\\x01b\\xFF&lt;\" type=\"exact\""))
        << xml;
    EXPECT_NE(std::string::npos, xml.find("classname=\"tolvane-probe.T&amp;Q\" time=\"0.250\">")) << xml;
    EXPECT_NE(std::string::npos, xml.find("name=\"tolvane-probe.T&amp;Q\" tests=\"1\" failures=\"1\" errors=\"0\""
                                          " skipped=\"0\" time=\"1.500\" timestamp=\"2026-01-02T03:04:05\""))
        << xml;
}

TEST(ProbeTable, FitsAHundredColumnsAndKeepsEveryWordInOrder)
{
    ProbeResult result;
    ProbeRow row;
    row.behaviour = "reports free space and fill level that move with a block";
    row.sent = "queries 5 and 4, timed block of 4096 frames, queries 4 and 5";
    row.expected = "answer 61439 or more, then free no less than the answer, fill no more than 4096";
    row.seen = std::string(120, 'x');  // one word longer than a line
    row.mode = "tolerant";
    result.rows.push_back(row);
    ProbeRow skipped;
    skipped.behaviour = "refuses a block one frame larger than its free space";
    skipped.sent = "timed block";
    skipped.expected = "-";
    skipped.seen = "not run";
    skipped.mode = "skipped";
    result.rows.push_back(skipped);
    result.passed = 0;
    result.failed = 1;

    const std::string table = ProbeTable(result);
    const std::string expected =
        "FAIL     reports free space and fill level that move with a block (tolerant)\n"
        "         sent queries 5 and 4, timed block of 4096 frames, queries 4 and 5; expected answer 61439 or\n"
        "           more, then free no less than the answer, fill no more than 4096; seen\n"
        "           " + std::string(120, 'x') + "\n"
        "skipped  refuses a block one frame larger than its free space\n"
        "         sent timed block; expected -; seen not run\n"
        "probe: 0 passed, 1 failed\n";
    EXPECT_EQ(expected, table);
}

TEST(ProbeJson, IsUtf8WhateverTheClassName)
{
    ProbeResult result;
    ProbeRow row;
    row.behaviour = "answers that it is there";
    row.seen = "1";
    row.pass = true;
    row.seconds = 0.5;
    result.rows.push_back(row);
    result.passed = 1;
    const std::string json = ProbeJson(result, "Tv\xff\xe9t\xc3\xa9");
    EXPECT_NE(std::string::npos, json.find("\"class\": \"Tv\xEF\xBF\xBD\xEF\xBF\xBDt\xC3\xA9\",")) << json;
    EXPECT_NE(std::string::npos, json.find("\"mode\": \"exact\", \"seconds\": 0.500}")) << json;
}

}  // namespace
