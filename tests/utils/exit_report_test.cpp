// The exit report of a process that allocates again after it: in a child
// process that ends through exit(), natively (the child shares this process's
// log file only where it is forked).

#include <unistd.h>

#include <cstdio>

#include "tests/utils/utl_fixture.h"

namespace {

using ExitReport = FreshUtilities;

constexpr const char *kOneLeft = "WARNING: Application didn't free 1 memory block  when quitting.";
constexpr const char *kLastStep = "Reached last termination step; closing logfile.";

// What an exit handler that runs after the module's exit report does with the
// allocator, and every line the log holds once the process has ended.
struct LateRow {
    const char *name;
    void (*late)();
    std::vector<std::string> messages;
};

void NothingLate() {}

void LateBlockLeft()
{
    UTL_malloc("late", 4);
}

void LateBlockGivenBack()
{
    UTL_free(UTL_malloc("late", 4));
}

const LateRow kLateRows[] = {
    {"NothingAfterTheReport", NothingLate, {kOneLeft, kLastStep}},
    // The late allocation prepares the module anew: it starts from an empty
    // table and gets a report of its own.
    {"ABlockLeftAfterTheReport", LateBlockLeft, {kOneLeft, kLastStep, kOneLeft, kLastStep}},
    {"ABlockGivenBackAfterTheReport", LateBlockGivenBack,
     {kOneLeft, kLastStep, "Ok, all 1 dynamic memory blocks were freed.", kLastStep}},
};

void (*g_late)() = nullptr;

void RunLate()
{
    g_late();
}

// Ends the child once the handlers registered after it have run, before those
// of the test process registered earlier: they would remove the scratch
// folder that this process shares with the child.
void EndChild()
{
    std::fflush(nullptr);
    _exit(0);
}

class LateAllocation : public ExitReport, public ::testing::WithParamInterface<LateRow> {};

TEST_P(LateAllocation, IsReportedAtExitAgain)
{
    g_late = GetParam().late;
    EXPECT_EXIT(
        {
            UTL_LogFileName[0] = '\0';
            UTL_Exit();  // unprepared, without a line
            NameLog(log_path);
            // Exit handlers run last registered first: RunLate runs after the
            // report of the module prepared below.
            std::atexit(EndChild);
            std::atexit(RunLate);
            UTL_malloc("test", 8);  // prepares the module; left over at exit
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(GetParam().messages, LoggedMessages());
}

INSTANTIATE_TEST_SUITE_P(ExitReport, LateAllocation, ::testing::ValuesIn(kLateRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
