// The command line, the start time stamp and the window procedure.

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/sb_wire.h"
#include "tests/support/stamps.h"
#include "tests/support/test_files.h"
#include "tests/sender/sender_fixture.h"
#include "tests/support/window_styles.h"

namespace {

// Each row starts from the same three values, so the expected numbers also show which options the
// parser left alone: an empty line gives back 16, -1 and -1.
TEST(CommandLine, TableOfCommandLines)
{
    struct Case {
        const char *text;
        int32_t bits, channels, rate;
    };
    // The rows pin the number rules. A fraction is cut off (44100.9 gives 44100), an exponent is
    // read (.5e1 gives 5), reading stops at the first character that does not fit (0x10 gives 0),
    // and values too large for 32 bits stop at INT32_MIN or INT32_MAX. When an option is repeated
    // the last one counts. A tab is passed over behind "=", but in front of a word it makes the
    // word unknown.
    const Case cases[] = {
        {"", 16, -1, -1},
        {"/DT=8 /Ch=1 /sR=48000", 8, 1, 48000},
        {"/sr=44100.9", 16, -1, 44100},
        {"/sr=-5", 16, -1, -5},
        {"/sr=1e4", 16, -1, 10000},
        {"/sr=.5e1", 16, -1, 5},
        {"/ch=2/sr=48000", 16, 2, 48000},
        {"/ch=abc", 16, 0, -1},
        {"/ch=", 16, 0, -1},
        {"/ch= \t2", 16, 2, -1},
        {"x/ch=2 /channels=2", 16, -1, -1},
        {"\t/ch=2", 16, -1, -1},
        {"/ch=3 /ch=1", 16, 1, -1},
        {"/dt=24 /dt=16e", 16, -1, -1},
        {"/dt=24", 24, -1, -1},
        {"/sr=1e20 /ch=-1e20", 16, INT32_MIN, INT32_MAX},
        {"/sr=inf /ch=0x10", 16, 0, 0},
        {"   /ch=2   ", 16, 2, -1},
    };
    for (const Case &c : cases) {
        // The options are globals that the parser changes only for words it understands, so
        // without this reset a row would inherit the values of the row before.
        opt_bits = 16;
        opt_channels = -1;
        opt_sample_rate = -1;
        ParseCommandLine(c.text);
        EXPECT_EQ(c.bits, opt_bits) << '"' << c.text << '"';
        EXPECT_EQ(c.channels, opt_channels) << '"' << c.text << '"';
        EXPECT_EQ(c.rate, opt_sample_rate) << '"' << c.text << '"';
    }
    // A null command line is accepted and changes nothing: the rate is still the -1 that the last
    // row, which names no /sr, left behind.
    ParseCommandLine(nullptr);
    EXPECT_EQ(-1, opt_sample_rate);
}

// The words the parser skips (the options still as in the table above), and
// what the sender says of them and of a width whose blocks carry no frames.
TEST(CommandLine, WhatItSaysOfWordsItSkips)
{
    // The warnings are compared as a whole list, so their order, their number and their exact
    // wording all count.
    struct Case {
        const char *text;
        int32_t bits, channels, rate;
        std::vector<std::string> warnings;
    };
    // This ending belongs to words that resemble no option closely enough for a hint of their own,
    // such as "foo" or "/channels=2".
    const std::string options = " (the options are /dt=BITS, /ch=CHANNELS and /sr=RATE)";
    // A value standing apart is reported together with its option ("/sr 44100" is one warning),
    // but a following word that is itself an option is still obeyed, as in "/sr /ch=2". The word
    // is quoted as typed, while the hint uses the plain lower-case form. A word that occurs twice,
    // like "foo", is reported once. The width is judged by its final value, so "/dt=24 /dt=16"
    // draws no warning.
    const Case cases[] = {
        {"", 16, -1, -1, {}},
        {"/dt=8 /Ch=1 /sR=48000", 8, 1, 48000, {}},
        {"/sr 44100", 16, -1, -1,
         {"\"/sr 44100\": not understood, skipped; the value goes behind \"=\", as in /sr=44100"}},
        {"/CH   2 /sr=8000", 16, -1, 8000,
         {"\"/CH   2\": not understood, skipped; the value goes behind \"=\", as in /ch=2"}},
        {"/sr /ch=2", 16, 2, -1,
         {"\"/sr\": not understood, skipped; the value goes behind \"=\", as in /sr=RATE"}},
        {"--sr=44100 -ch=1", 16, -1, -1,
         {"\"--sr=44100\": not understood, skipped; the options begin with one \"/\", as in /sr=44100",
          "\"-ch=1\": not understood, skipped; the options begin with one \"/\", as in /ch=1"}},
        {"/dt=24", 24, -1, -1,
         {"/dt=24: 24-bit blocks carry no frames (8-, 16- and 32-bit ones do): a few bare headers go out, then "
          "nothing, as the sender's ring stays full"}},
        {"/dt=24 /dt=16", 16, -1, -1, {}},
        {"/dt=4", 4, -1, -1,
         {"/dt=4: no block of 4 bits can be sent, so nothing is sent; the widths are 8, 16 and 32"}},
        {"/ch=abc", 16, 0, -1, {"\"/ch=abc\": \"abc\" is not a number, so /ch= counts as 0; \"abc\" is skipped"}},
        {"/sr=44100x", 16, -1, 44100, {"\"/sr=44100x\": \"x\" behind the number is not understood and is skipped"}},
        {"foo /ch=2 foo", 16, 2, -1, {"\"foo\": not understood, skipped" + options}},
        {"\t/ch=2", 16, -1, -1, {"\"\\t/ch=2\": not understood, skipped; a tab does not separate words" + options}},
        {"x/ch=2 /channels=2", 16, -1, -1,
         {"\"x/ch=2\": not understood, skipped" + options, "\"/channels=2\": not understood, skipped" + options}},
    };
    for (const Case &c : cases) {
        opt_bits = 16;
        opt_channels = -1;
        opt_sample_rate = -1;
        std::vector<SkippedWord> skipped;
        // The parse has to come first: it fills the list of skipped words and sets opt_bits, and
        // the warnings are built from both.
        ParseCommandLine(c.text, &skipped);
        EXPECT_EQ(c.bits, opt_bits) << '"' << c.text << '"';
        EXPECT_EQ(c.channels, opt_channels) << '"' << c.text << '"';
        EXPECT_EQ(c.rate, opt_sample_rate) << '"' << c.text << '"';
        EXPECT_EQ(c.warnings, CommandLineWarnings(c.text, skipped, opt_bits)) << '"' << c.text << '"';
    }
}

// The 29th of February checks the leap day as well. All ten bytes are compared, so a stamp that is
// merely close, for example one rounded to a double, fails.
TEST(StartTime, SystemTimeToStamp)
{
    SYSTEMTIME time{};
    time.wYear = 2024;
    time.wMonth = 2;
    time.wDay = 29;
    time.wHour = 12;
    time.wMinute = 34;
    time.wSecond = 56;
    time.wMilliseconds = 789;
    const Extended80 stamp = StartTimeStamp(time);
    const Extended80 expected = StampBytes(kStamp2024Bytes);  // 1709210096.789
    EXPECT_EQ(0, std::memcmp(expected.bytes, stamp.bytes, 10));
}

using WindowProcedure = SenderTick;

TEST_F(WindowProcedure, EachMessageItsHandling)
{
    HWND window = own->handle();
    // The pause state goes 0, 1, 1, 1, 0 through these calls: only the first and the last are a
    // release of the pause key, and each of those flips it.
    EXPECT_EQ(0, MainWndProc(window, WM_KEYUP, PAUSE_KEY, 0));
    EXPECT_EQ(1, paused);
    EXPECT_EQ(0, MainWndProc(window, WM_KEYDOWN, PAUSE_KEY, 0));
    EXPECT_EQ(0, MainWndProc(window, WM_KEYUP, 'Q', 0));
    EXPECT_EQ(1, paused) << "only the release of P toggles";
    EXPECT_EQ(0, MainWndProc(window, WM_KEYUP, PAUSE_KEY, 0));
    EXPECT_EQ(0, paused);

    // No receiver was started in this test, so the tick's search for its window fails, and the
    // text it leaves in the status line is the proof that it ran.
    EXPECT_EQ(0, MainWndProc(window, WM_TIMER, 12345, 0)) << "whatever the timer's identifier";
    EXPECT_STREQ("Can't find window \"TQuenrith\" ! ", status_text[0]) << "the tick ran";

    // Calling the procedure directly destroys nothing, so the window is still there for the
    // WM_CLOSE below. GetMessageA returns 0 only for WM_QUIT, and it takes that message off the
    // thread's queue.
    EXPECT_EQ(0, MainWndProc(window, WM_DESTROY, 0, 0));
    MSG message{};
    EXPECT_EQ(0, GetMessageA(&message, nullptr, 0, 0)) << "the quit message";
    EXPECT_EQ(static_cast<WPARAM>(0), message.wParam);

    EXPECT_EQ(0, MainWndProc(window, WM_CLOSE, 0, 0));
    EXPECT_FALSE(IsWindow(window)) << "other messages go to DefWindowProcA, which closes";
}

// One millisecond on, carried into seconds, minutes and hours; false at a
// change of day, which the caller does not need.
bool NextMillisecond(SYSTEMTIME *time)
{
    // Example: 12:34:59.999 becomes 12:35:00.000 and the result is true. From 23:59:59.999 the
    // hour is left at 24, which is no valid time, so after false the value must not be used.
    if (++time->wMilliseconds < 1000) {
        return true;
    }
    time->wMilliseconds = 0;
    if (++time->wSecond < 60) {
        return true;
    }
    time->wSecond = 0;
    if (++time->wMinute < 60) {
        return true;
    }
    time->wMinute = 0;
    return ++time->wHour < 24;
}

using ProgramEntry = SenderTick;

// The exact start time is not visible from outside, so the test takes the clock before and after
// WinMain and tries each millisecond between the two readings until one gives the block's stamp
// bit for bit.
TEST_F(ProgramEntry, StartStampAtFullPrecisionAndTheWindowItRegisters)
{
    // WinMain itself, in this process: the scripted receiver takes the first
    // block and ends the message loop. Its stamp is the start time, as
    // GetSystemTime gave it, advanced by the first tick's 16384 frames; a
    // start that went through a double would lie up to 1.2e-7 s off.
    StartReceiver();
    bool ended = false;
    Extended80 first_stamp{};
    HWND sender_window = nullptr;
    UINT class_style = 0;
    DWORD window_style = 0;
    bool styles_known = false;
    receiver->respond = [&](const CapturedMessage &message) {
        const std::string kind = Kind(message);
        // The flag keeps a later block from overwriting the first stamp. PostQuitMessage posts to
        // the calling thread's queue, so it ends WinMain's loop only while the receiver answers on
        // that same thread.
        if (kind == "B" && !ended) {
            ended = true;
            std::memcpy(first_stamp.bytes, message.bytes.data() + SB_AT_TIME_STAMP, EXTENDED80_BYTES);
            sender_window = message.sender;
            styles_known = WindowStyles(FindWindowA(SENDER_CLASS_NAME, nullptr), &class_style, &window_style);
            PostQuitMessage(0);
        }
        // The 22050 answered to Q2 is also the rate in the search below, so the two must change
        // together.
        return kind == "Q1" ? 2 : kind == "Q2" ? 22050 : kind == "Q4" ? 65535 : 57343;
    };
    // Just after a double-exact millisecond (a multiple of 1/8 s), so that
    // the start, read a little later, is one of the 115 that are not: a path
    // through a double would show.
    SYSTEMTIME before{};
    // The loop spins until the clock is 1 to 10 ms past a multiple of 125 ms: 375 and 390 go round
    // again, 376 ends it. At least 115 ms then remain before the next multiple.
    do {
        GetSystemTime(&before);
    } while (before.wMilliseconds % 125 < 1 || before.wMilliseconds % 125 > 10);
    // WinMain takes a non-const char pointer, so the text is an array and not a literal.
    char command_line[] = "";
    EXPECT_EQ(0, WinMain(GetModuleHandleA(nullptr), nullptr, command_line, SW_SHOWDEFAULT));
    SYSTEMTIME after{};
    GetSystemTime(&after);
    ASSERT_TRUE(ended) << "a block arrived";
    EXPECT_NE(nullptr, FindWindowA(SENDER_CLASS_NAME, nullptr)) << "its window, of class Tolvane";
    if (styles_known) {
        EXPECT_EQ(static_cast<UINT>(CS_DBLCLKS), class_style);
        // Showing adds WS_VISIBLE, and the window manager WS_CLIPSIBLINGS.
        const DWORD added = 0x10000000 | 0x04000000;  // WS_VISIBLE, WS_CLIPSIBLINGS
        // The two added bits are masked out, and only the upper half of the style word is
        // compared.
        EXPECT_EQ(static_cast<DWORD>(0x80CA0000), window_style & ~added & 0xFFFF0000u) << std::hex << window_style;
    }

    bool matched = false;
    bool double_exact = false;
    // The end test stands behind the comparison, so both readings are tried themselves. It looks
    // at the time of day only, hence the skip when the date changes.
    for (SYSTEMTIME t = before; !matched; ) {
        const Extended80 start = StartTimeStamp(t);
        if (UTL_Ext80Compare(UTL_Ext80Advance(start, 16384, 22050.0), first_stamp) == 0) {
            matched = true;
            // The round trip through a double loses nothing for a start such as .375 s, but
            // changes one such as .376 s.
            double_exact = UTL_Ext80Compare(start, UTL_Ext80FromDouble(UTL_Ext80ToDouble(start))) == 0;
        }
        if (t.wHour == after.wHour && t.wMinute == after.wMinute && t.wSecond == after.wSecond &&
            t.wMilliseconds == after.wMilliseconds) {
            break;
        }
        if (!NextMillisecond(&t)) {
            GTEST_SKIP() << "the day changed during the test";
        }
    }
    EXPECT_TRUE(matched) << "the first block's stamp is a start time between the two readings, to the last bit, "
                            "advanced by 16384 / 22050 s: "
                         << UTL_Ext80ToDouble(first_stamp);
    if (sender_window != nullptr) {
        // The window outlives WinMain's loop and must go first, because a class cannot be
        // unregistered while a window of it exists. The next test runs WinMain again and needs the
        // class name free.
        DestroyWindow(FindWindowA(SENDER_CLASS_NAME, nullptr));
    }
    UnregisterClassA(SENDER_CLASS_NAME, GetModuleHandleA(nullptr));
    // Only a run that matched is skipped here; a stamp that was not found has already failed
    // above.
    if (matched && double_exact) {
        // The start-up took over 115 ms (a machine under heavy load): a start
        // that a double holds exactly cannot tell the two paths apart.
        GTEST_SKIP() << "the start fell on a multiple of 1/8 s; this run cannot show the extended bits";
    }
}

// WinMain says what it skipped in the diagnostic log, once, at the start; the
// stream runs at the options it did understand.
TEST_F(ProgramEntry, SaysTheWordsItSkipsInItsLog)
{
    const std::string log = test_files::FreshPath("sender.log");
    // The name goes into a fixed-size global buffer, and the strict comparison leaves room for the
    // terminating zero copied with it.
    ASSERT_LT(log.size(), sizeof UTL_LogFileName);
    std::memcpy(UTL_LogFileName, log.c_str(), log.size() + 1);
    StartReceiver();
    int blocks = 0;
    int32_t bits = 0;
    receiver->respond = [&](const CapturedMessage &message) {
        const std::string kind = Kind(message);
        // The count rises only for blocks, and the third one ends the loop. Its header tells the
        // width the stream really runs at.
        if (kind == "B" && ++blocks == 3) {
            std::memcpy(&bits, message.bytes.data() + SB_AT_BITS, sizeof bits);
            PostQuitMessage(0);
        }
        return kind == "Q1" ? 2 : kind == "Q2" ? 22050 : kind == "Q4" ? 65535 : 57343;
    };
    // This line holds one skipped word and a repeated option: the later /dt=24 wins, so the 8
    // appears neither in the block nor in the log.
    char command_line[] = "/sr 44100 /dt=8 /dt=24";
    EXPECT_EQ(0, WinMain(GetModuleHandleA(nullptr), nullptr, command_line, SW_SHOWDEFAULT));
    UTL_LogFileName[0] = '\0';
    EXPECT_EQ(24, bits);
    std::vector<std::string> said;
    for (const std::string &line : test_files::CrLfLines(log)) {
        // The time prefix is 11 characters long and differs from run to run. A line too short to
        // have one is kept whole, so it shows up in the comparison.
        said.push_back(line.size() > 11 ? line.substr(11) : line);  // without "HH:MM:SS.t "
    }
    const std::vector<std::string> expected = {
        "command line: \"/sr 44100\": not understood, skipped; the value goes behind \"=\", as in /sr=44100",
        "command line: /dt=24: 24-bit blocks carry no frames (8-, 16- and 32-bit ones do): a few bare headers go out, "
        "then nothing, as the sender's ring stays full"};
    // Comparing the whole log also shows that nothing else was written to it and that neither
    // warning was repeated.
    EXPECT_EQ(expected, said);
    DestroyWindow(FindWindowA(SENDER_CLASS_NAME, nullptr));
    UnregisterClassA(SENDER_CLASS_NAME, GetModuleHandleA(nullptr));
}

}  // namespace

