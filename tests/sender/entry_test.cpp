// The command line, the start time stamp and the window procedure.

#include <climits>
#include <cstring>

#include "tests/support/stamps.h"
#include "tests/sender/sender_fixture.h"

namespace {

TEST(CommandLine, TableOfCommandLines)
{
    struct Case {
        const char *text;
        int32_t bits, channels, rate;
    };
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
        opt_bits = 16;
        opt_channels = -1;
        opt_sample_rate = -1;
        ParseCommandLine(c.text);
        EXPECT_EQ(c.bits, opt_bits) << '"' << c.text << '"';
        EXPECT_EQ(c.channels, opt_channels) << '"' << c.text << '"';
        EXPECT_EQ(c.rate, opt_sample_rate) << '"' << c.text << '"';
    }
    ParseCommandLine(nullptr);
    EXPECT_EQ(-1, opt_sample_rate);
}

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
    EXPECT_EQ(0, MainWndProc(window, WM_KEYUP, PAUSE_KEY, 0));
    EXPECT_EQ(1, paused);
    EXPECT_EQ(0, MainWndProc(window, WM_KEYDOWN, PAUSE_KEY, 0));
    EXPECT_EQ(0, MainWndProc(window, WM_KEYUP, 'Q', 0));
    EXPECT_EQ(1, paused) << "only the release of P toggles";
    EXPECT_EQ(0, MainWndProc(window, WM_KEYUP, PAUSE_KEY, 0));
    EXPECT_EQ(0, paused);

    EXPECT_EQ(0, MainWndProc(window, WM_TIMER, 12345, 0)) << "whatever the timer's identifier";
    EXPECT_STREQ("Can't find window \"TQuenrith\" ! ", status_text[0]) << "the tick ran";

    EXPECT_EQ(0, MainWndProc(window, WM_DESTROY, 0, 0));
    MSG message{};
    EXPECT_EQ(0, GetMessageA(&message, nullptr, 0, 0)) << "the quit message";
    EXPECT_EQ(static_cast<WPARAM>(0), message.wParam);

    EXPECT_EQ(0, MainWndProc(window, WM_CLOSE, 0, 0));
    EXPECT_FALSE(IsWindow(window)) << "other messages go to DefWindowProcA, which closes";
}

}  // namespace
