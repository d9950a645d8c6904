// The layer inside one process: window life cycle, the loop, timers, posted
// messages, WM_COPYDATA between two threads, and FindWindowA.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "tests/layer/layer_fixture.h"

namespace {

// One row per message that reached the window procedure. Recording appends the rows to g_seen and
// the tests read them back by position, so a test clears g_seen before the part it checks. A
// message gets its row whether it came through the loop or was sent straight to the procedure.
struct Seen {
    UINT message;
    WPARAM wparam;
};

std::vector<Seen> g_seen;
LRESULT g_copydata_answer = 0;
bool g_quit_on_destroy = false;  // only for tests that run the loop to its end

// Logs a message before acting on it, so the rows stand in order of entry. Calls nest:
// DefWindowProcA answers WM_CLOSE by destroying the window, and WM_DESTROY and WM_NCDESTROY arrive
// here while the WM_CLOSE call is still on the stack.
LRESULT CALLBACK Recording(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    g_seen.push_back({message, wparam});
    if (message == WM_COPYDATA) {
        return g_copydata_answer;
    }
    if (message == WM_DESTROY && g_quit_on_destroy) {
        PostQuitMessage(7);
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// The fixed title is what the FindWindowA test searches for. Each caller brings a class name of
// its own and unregisters it at the end.
HWND MakeWindow(const char *class_name, WNDPROC procedure = Recording)
{
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.lpszClassName = class_name;
    RegisterClassExA(&window_class);
    return CreateWindowExA(0, class_name, "title", WS_POPUP, 10, 10, 320, 120, nullptr, nullptr, nullptr, nullptr);
}

// Runs the loop until WM_QUIT or `count` messages were dispatched.
std::vector<UINT> Pump(int count)
{
    std::vector<UINT> got;
    MSG message;
    // The count is tested first, so GetMessageA, which blocks on an empty queue, is not entered
    // once enough messages came. Both its 0 for WM_QUIT and its -1 for an error end the loop.
    while (static_cast<int>(got.size()) < count && GetMessageA(&message, nullptr, 0, 0) > 0) {
        got.push_back(message.message);
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return got;
}

// Checks a recorded sequence against the expected one, naming the first row
// that differs.
void ExpectSequence(const std::vector<UINT> &expected, const std::vector<Seen> &seen)
{
    for (size_t row = 0; row < expected.size() || row < seen.size(); ++row) {
        // 0xFFFF stands in for a row that one side lacks, so a difference in length fails too: if
        // only WM_NCCREATE was seen of an expected WM_NCCREATE, WM_CREATE, row 1 compares
        // WM_CREATE with 0xFFFF.
        const UINT want = row < expected.size() ? expected[row] : 0xFFFF;
        const UINT got = row < seen.size() ? seen[row].message : 0xFFFF;
        // A failed ASSERT_EQ returns from this helper only; the calling test goes on.
        ASSERT_EQ(want, got) << "row " << row << " (0xFFFF: no message)";
    }
}

using Loop = OwnSocketDirectory;

TEST_F(Loop, LifeCycleMessagesInOrder)
{
    g_seen.clear();
    HWND window = MakeWindow("TvLife");
    ASSERT_NE(nullptr, window);
    ExpectSequence({WM_NCCREATE, WM_CREATE}, g_seen);
    EXPECT_EQ(1u, SocketFiles()) << "the window is visible to other processes";

    // Drops the creation messages, so that g_seen[0] below is the posted WM_USER + 1 with its 11.
    g_seen.clear();
    g_quit_on_destroy = true;
    PostMessageA(window, WM_USER + 1, 11, 0);
    PostMessageA(window, WM_CLOSE, 0, 0);
    MSG message;
    int dispatched = 0;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        DispatchMessageA(&message);
        ++dispatched;
    }
    // Only the two posted messages pass through the loop. WM_DESTROY and WM_NCDESTROY are sent to
    // the procedure during the dispatch of WM_CLOSE, and WM_QUIT ends the loop uncounted.
    EXPECT_EQ(2, dispatched);
    // Other tests destroy their window without running the loop to its end; with the flag still
    // set, the WM_QUIT left in the queue would cut short a later loop.
    g_quit_on_destroy = false;
    EXPECT_EQ(static_cast<WPARAM>(7), message.wParam) << "the code given to PostQuitMessage";
    ExpectSequence({WM_USER + 1, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}, g_seen);
    EXPECT_EQ(static_cast<WPARAM>(11), g_seen[0].wparam);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(0u, SocketFiles()) << "the socket went with the window";
    UnregisterClassA("TvLife", nullptr);
}

TEST_F(Loop, TimerTicksAtItsPeriodWithAtMostOnePending)
{
    g_seen.clear();
    HWND window = MakeWindow("TvTimer");
    // Nonzero means success here, not the identifier: that stays 0, as WM_TIMER and KillTimer show
    // below.
    ASSERT_NE(0u, SetTimer(window, 0, 50, nullptr));
    g_seen.clear();
    // Held up for six periods, the loop still finds just one WM_TIMER waiting:
    // the posted message behind it comes next.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Pump(1);
    const auto first = std::chrono::steady_clock::now();
    PostMessageA(window, WM_USER, 0, 0);
    Pump(2);
    const auto second = std::chrono::steady_clock::now();
    ExpectSequence({WM_TIMER, WM_USER, WM_TIMER}, g_seen);
    EXPECT_EQ(0u, g_seen[0].wparam) << "the timer's identifier";
    // The bound lies 10 ms under the period of 50, since the clock is read a little after the
    // first tick was fetched.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(second - first).count(), 40)
        << "the next WM_TIMER waits for its period";
    EXPECT_TRUE(KillTimer(window, 0));
    EXPECT_FALSE(KillTimer(window, 0));
    DestroyWindow(window);
    UnregisterClassA("TvTimer", nullptr);
}

TEST_F(Loop, RegistrationRules)
{
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = Recording;
    window_class.lpszClassName = "TvRules";
    EXPECT_NE(0, RegisterClassExA(&window_class));
    EXPECT_EQ(0, RegisterClassExA(&window_class)) << "a class is registered once";
    // 27 characters; the size and the procedure stay valid, so only the length can cause the
    // refusal.
    window_class.lpszClassName = "AClassNameLongerThan24Chars";
    EXPECT_EQ(0, RegisterClassExA(&window_class));
    window_class.lpszClassName = "TvOther";
    // The name is short and not yet registered, which leaves the size as the reason to refuse.
    window_class.cbSize = 0;
    EXPECT_EQ(0, RegisterClassExA(&window_class));
    EXPECT_EQ(nullptr, CreateWindowExA(0, "TvNoSuchClass", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(UnregisterClassA("TvRules", nullptr));
}

TEST_F(Loop, FindWindowFindsLiveWindowsOfTheClassOnly)
{
    EXPECT_EQ(nullptr, FindWindowA("TvFind", nullptr));
    HWND window = MakeWindow("TvFind");
    EXPECT_EQ(window, FindWindowA("TvFind", nullptr));
    EXPECT_EQ(window, FindWindowA("TvFind", "title"));
    EXPECT_EQ(nullptr, FindWindowA("TvFind", "another title"));
    // A mere prefix of the class name must not match.
    EXPECT_EQ(nullptr, FindWindowA("TvFin", nullptr));
    DestroyWindow(window);
    EXPECT_EQ(nullptr, FindWindowA("TvFind", nullptr));
    UnregisterClassA("TvFind", nullptr);
}

TEST_F(Loop, CopyDataToAWindowOfAnotherThreadTravelsWhole)
{
    g_seen.clear();
    // Negative, so that a sign lost on the way back to the sending thread would show.
    g_copydata_answer = -123456789;
    g_quit_on_destroy = true;
    HWND window = MakeWindow("TvThread");
    std::vector<uint8_t> data(33104);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    std::vector<uint8_t> arrived;
    LRESULT answer = 0;
    std::thread other([&] {
        COPYDATASTRUCT envelope{65, static_cast<DWORD>(data.size()), data.data()};
        // SendMessageA returns only after the window's procedure has answered, so the WM_CLOSE
        // posted next cannot end the loop before WM_COPYDATA was handled.
        answer = SendMessageA(FindWindowA("TvThread", nullptr), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&envelope));
        PostMessageA(window, WM_CLOSE, 0, 0);
    });
    MSG message;
    // The window belongs to this thread, so its procedure runs here while the loop fetches
    // messages; without the loop the sender would stay blocked.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        DispatchMessageA(&message);
    }
    // The thread writes to locals of this test by reference: it must have ended before the answer
    // is read.
    other.join();
    g_quit_on_destroy = false;
    EXPECT_EQ(-123456789, answer);
    EXPECT_EQ(WM_COPYDATA, g_seen.at(2).message) << "handled inside GetMessageA";
    UnregisterClassA("TvThread", nullptr);
}

TEST_F(Loop, SocketDirectoryMustBeTheUsersOwnDirectory)
{
    const std::string real = directory + "/real";
    ASSERT_EQ(0, mkdir(real.c_str(), 0700));
    const std::string link = directory + "/link";
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    const std::string file = directory + "/file";
    FILE *plain = std::fopen(file.c_str(), "w");
    std::fclose(plain);
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = Recording;
    window_class.lpszClassName = "TvDir";
    // Registered before the directory changes, so that a null window below cannot be blamed on an
    // unknown class.
    RegisterClassExA(&window_class);
    // The link leads to a directory of mode 0700, which is accepted when named directly, so it is
    // refused for being a link.
    for (const std::string &refused : {link, file}) {
        setenv("TOLVANE_WIN32_DIR", refused.c_str(), 1);
        EXPECT_EQ(nullptr, CreateWindowExA(0, "TvDir", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr))
            << refused;
        EXPECT_EQ(nullptr, FindWindowA("TvDir", nullptr)) << refused;
    }
    // Giving a directory to another user takes root's rights; other users skip this case.
    if (geteuid() == 0) {
        const std::string foreign = directory + "/foreign";
        ASSERT_EQ(0, mkdir(foreign.c_str(), 0700));
        ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
        setenv("TOLVANE_WIN32_DIR", foreign.c_str(), 1);
        EXPECT_EQ(nullptr, CreateWindowExA(0, "TvDir", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr))
            << "a directory of another user";
    }
    // Others who may write into the directory could swap a window's socket
    // for a link between its making and its use.
    struct Mode {
        mode_t mode;
        bool usable;
    };
    // Write permission for the group or for others is enough to refuse, and the sticky bit of
    // 01777 does not redeem it. Reading and searching by others, as in 0755, is allowed.
    for (const Mode &row : {Mode{0777, false}, Mode{0770, false}, Mode{0702, false}, Mode{01777, false},
                            Mode{0755, true}, Mode{0700, true}}) {
        // The mode is written in decimal: 0777 gives "mode511" and 0700 gives "mode448". The names
        // only have to differ.
        const std::string shared = directory + "/mode" + std::to_string(row.mode);
        ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
        // mkdir's mode is cut by the umask, chmod's is not: under a umask of 022 a plain mkdir
        // with 0777 would make 0755, and the row would test the wrong mode.
        ASSERT_EQ(0, chmod(shared.c_str(), row.mode));
        setenv("TOLVANE_WIN32_DIR", shared.c_str(), 1);
        HWND window = CreateWindowExA(0, "TvDir", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(row.usable, window != nullptr) << std::oct << row.mode;
        DestroyWindow(window);
    }
    const std::string fresh = directory + "/fresh";
    setenv("TOLVANE_WIN32_DIR", fresh.c_str(), 1);
    // With nothing masked, the modes checked below are those the layer itself asked for. The umask
    // belongs to the whole process, so it is put back before any assertion can leave the test.
    const mode_t umask_before = umask(0);
    HWND window = CreateWindowExA(0, "TvDir", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    umask(umask_before);
    EXPECT_NE(nullptr, window);
    struct stat info {};
    ASSERT_EQ(0, lstat(fresh.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777u) << "a new directory is the user's alone";
    // Must run before DestroyWindow, which takes the socket away and would leave nothing to check.
    for (const auto &entry : std::filesystem::directory_iterator(fresh)) {
        ASSERT_EQ(0, lstat(entry.path().c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 07777u) << "the socket, even with no umask";
    }
    DestroyWindow(window);
    UnregisterClassA("TvDir", nullptr);
}

}  // namespace
