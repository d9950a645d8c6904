// Diagnostic log: byte-exact lines, the line bound, and when nothing is written.

#include <cctype>

#include "tests/utils/utl_fixture.h"

namespace {

using Log = FreshUtilities;

// Checks shape only: a '9' in the pattern accepts any digit, so "99:99:99.9 " passes too. Text
// after the first 11 characters is ignored.
bool HasTimePrefix(const std::string &line)
{
    // "HH:MM:SS.t "
    const char *shape = "99:99:99.9 ";
    if (line.size() < 11) {
        return false;
    }
    for (int i = 0; i < 11; ++i) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        const bool ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

TEST_F(Log, LinesAreTimePrefixMessageCrLfAndAppended)
{
    const std::string first = "first 42x\r\n";
    const std::string second = "second\nwith a bare line feed\r\n";
    UTL_WriteLog("first %d%c", 42, 'x');
    UTL_WriteLog("second\nwith a bare line feed");
    const std::string bytes = test_files::ReadAll(log_path);
    // Asserted rather than expected, since substr throws once its start lies past the end. Here
    // the sum is 11 + 11 + 11 + 30 = 63 bytes.
    ASSERT_EQ(11 + first.size() + 11 + second.size(), bytes.size()) << bytes;
    EXPECT_TRUE(HasTimePrefix(bytes.substr(0, 11))) << bytes;
    EXPECT_EQ(first, bytes.substr(11, first.size()));
    EXPECT_TRUE(HasTimePrefix(bytes.substr(11 + first.size(), 11))) << bytes;
    EXPECT_EQ(second, bytes.substr(22 + first.size())) << "no text-mode translation";
    // The counter goes up once per call, so the line feed inside the second message adds nothing.
    EXPECT_EQ(2, utl_load_word(UTL_LogLines));
}

TEST(LogPrefix, TenthsAreTruncated)
{
    struct Case {
        WORD hour, minute, second, milliseconds;
        const char *prefix;
    };
    // 789 ms must give 7, not 8. Rounding 999 ms up would have to carry through every field.
    const Case cases[] = {
        {9, 5, 3, 789, "09:05:03.7 "},
        {23, 59, 59, 999, "23:59:59.9 "},
        {0, 0, 0, 50, "00:00:00.0 "},
        {12, 0, 0, 100, "12:00:00.1 "},
    };
    for (const Case &c : cases) {
        SYSTEMTIME time{};
        time.wHour = c.hour;
        time.wMinute = c.minute;
        time.wSecond = c.second;
        time.wMilliseconds = c.milliseconds;
        // Eleven characters plus the terminator that EXPECT_STREQ relies on.
        char prefix[12];
        utl_format_log_prefix(&time, prefix);
        EXPECT_STREQ(c.prefix, prefix);
    }
}

TEST_F(Log, WritesLinesOneTo2001ThenDropsEverything)
{
    for (int line = 1; line <= 2005; ++line) {
        UTL_WriteLog("line %d", line);
    }
    // Left unfreed so that UTL_Exit has a block to report.
    UTL_malloc("test", 1);
    UTL_Exit();  // its report is past the bound too
    const std::vector<std::string> messages = LoggedMessages();
    ASSERT_EQ(2001u, messages.size());
    EXPECT_EQ("line 2001", messages.back());
    // The last four calls of the loop and the exit report leave the counter where it stopped.
    EXPECT_EQ(2001, utl_load_word(UTL_LogLines));
}

TEST_F(Log, LongMessagesAreCutToTheBuffer)
{
    const std::string long_text(3000, 'a');
    UTL_WriteLog("%s", long_text.c_str());
    const std::vector<std::string> messages = LoggedMessages();
    ASSERT_EQ(1u, messages.size());
    // One byte of the buffer goes to the terminator.
    EXPECT_EQ(std::string(UTL_LOG_MESSAGE_BYTES - 1, 'a'), messages[0]);
}

TEST_F(Log, NamesThatDoNotCountAsSetWriteNothing)
{
    // The \xc3 escape ends by itself because 'l' is no hex digit.
    for (const char *name : {"", " leading-blank.log", "\tleading-tab.log", "\xc3leading-high-byte.log"}) {
        std::memset(UTL_LogFileName, 0, sizeof UTL_LogFileName);
        std::strcpy(UTL_LogFileName, name);
        UTL_WriteLog("dropped");
        EXPECT_EQ(0, utl_load_word(UTL_LogLines)) << '"' << name << '"';
    }
}

TEST_F(Log, AFileThatCannotBeOpenedDropsTheLineUncountedAndTheNextTriesAgain)
{
    const std::string directory = test_files::FreshPath("missing-directory");
    NameLog(directory + "/utl.log");
    UTL_WriteLog("lost");
    // A failed open must not use up any of the bounded line count.
    EXPECT_EQ(0, utl_load_word(UTL_LogLines));
    NameLog(log_path);
    UTL_WriteLog("kept");
    EXPECT_EQ((std::vector<std::string>{"kept"}), LoggedMessages());
    EXPECT_EQ(1, utl_load_word(UTL_LogLines));
}

TEST_F(Log, NothingIsWrittenWhileTheModuleIsUnprepared)
{
    // With no name set, UTL_Exit cannot create the file whose absence is checked below.
    UTL_LogFileName[0] = '\0';
    UTL_Exit();
    // Named again only after the exit, so the unprepared state is the one reason left for dropping
    // the line.
    NameLog(log_path);
    UTL_WriteLog("before init");
    EXPECT_FALSE(test_files::Exists(log_path));
    UTL_Init();
}

}  // namespace
