// The layer between two processes: this test process and layer_peer.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/layer_wire.h"
#include "platform/win32.h"
#include "tests/layer/fingerprint.h"
#include "tests/layer/layer_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {

constexpr int kGenerous = 20000;  // ms: waits for conditions on a loaded machine

LRESULT CALLBACK SenderProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_COPYDATA) {
        return 77;  // the peer's CALLBACK asks this
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

class CrossProcess : public OwnSocketDirectory {
protected:
    void SetUp() override
    {
        OwnSocketDirectory::SetUp();
        static int serial = 0;
        sender_class = "TvSender" + std::to_string(serial++);
        WNDCLASSEXA window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = SenderProcedure;
        window_class.lpszClassName = sender_class.c_str();
        RegisterClassExA(&window_class);
        sender = CreateWindowExA(0, sender_class.c_str(), "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(nullptr, sender);
    }

    void TearDown() override
    {
        DestroyWindow(sender);
        UnregisterClassA(sender_class.c_str(), nullptr);
        OwnSocketDirectory::TearDown();
    }

    // A peer receiver with a window of `class_name`, serving when this returns.
    std::unique_ptr<ChildProcess> StartReceiver(const std::string &class_name)
    {
        auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{LAYER_PEER_PATH, "receiver", class_name});
        EXPECT_TRUE(peer->started());
        EXPECT_EQ("ready", peer->ReadLine(kGenerous).value_or("(nothing)"));
        return peer;
    }

    LRESULT Send(HWND to, const std::string &text, ULONG_PTR dw_data = 65, HWND from = nullptr)
    {
        COPYDATASTRUCT envelope{dw_data, static_cast<DWORD>(text.size()), const_cast<char *>(text.data())};
        return SendMessageA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(from != nullptr ? from : sender),
                            reinterpret_cast<LPARAM>(&envelope));
    }

    // A raw connection to the peer's socket, as a foreign program would open it.
    int RawConnection()
    {
        for (const auto &entry : std::filesystem::directory_iterator(directory)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_socket() && name.find("c5476526563.") == 0) {  // "TvRec"
                const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", entry.path().c_str());
                if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                    return fd;
                }
                close(fd);
            }
        }
        return -1;
    }

    // True when the peer closes the connection without a reply.
    static bool ClosedWithoutReply(int fd)
    {
        timeval limit{kGenerous / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t byte;
        return recv(fd, &byte, 1, 0) == 0;
    }

    std::string sender_class;
    HWND sender = nullptr;
};

TEST_F(CrossProcess, QueriesAndBlocksArriveIntactWithTheirAnswers)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    ASSERT_NE(nullptr, receiver);
    EXPECT_EQ(receiver, FindWindowA("TvRec", nullptr)) << "the same handle while the window lives";
    for (size_t size : {size_t{0}, size_t{1}, size_t{120}, size_t{33104}, size_t{layer::kLayerMostData}}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>('A' + (i * 31) % 26);
        }
        EXPECT_EQ(Fingerprint(65 + size, data.data(), size), Send(receiver, data, 65 + size)) << size << " bytes";
    }
    EXPECT_EQ(1, Send(receiver, "WHO")) << "the sender's window arrives as a handle";
    EXPECT_EQ(0, Send(receiver, "WHO", 65, reinterpret_cast<HWND>(0x7))) << "an unknown sender arrives as 0";
    EXPECT_EQ(78, Send(receiver, "CALLBACK")) << "a message sent back during the call is served";
    const std::string too_large(layer::kLayerMostData + 1, 'x');
    EXPECT_EQ(0, Send(receiver, too_large)) << "beyond the bound nothing is sent";
    EXPECT_EQ(8, Send(receiver, "COUNT")) << "messages handled before";
}

TEST_F(CrossProcess, APeerThatDiesInACallMakesTheCallFail)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Send(receiver, "EXIT"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), LAYER_SEND_TIMEOUT_MS)
        << "ended by the peer's death, not by the timeout";
    EXPECT_TRUE(peer->Wait(kGenerous).has_value());
    EXPECT_EQ(0, Send(receiver, "COUNT")) << "the dead window answers nothing";
}

TEST_F(CrossProcess, AStalledPeerIsWaitedFor)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    EXPECT_EQ(1, Send(receiver, "STALL 1500"));
    EXPECT_EQ(1, Send(receiver, "COUNT"));
}

TEST_F(CrossProcess, StaleSocketsOfDeadProcessesAreSkippedAndRemoved)
{
    auto peer = StartReceiver("TvRec");
    ASSERT_EQ(2u, SocketFiles());  // ours and the peer's
    peer->Signal(SIGKILL);
    ASSERT_TRUE(peer->Wait(kGenerous).has_value());
    EXPECT_EQ(2u, SocketFiles()) << "a killed process leaves its socket";
    EXPECT_EQ(nullptr, FindWindowA("TvRec", nullptr));
    EXPECT_EQ(1u, SocketFiles()) << "FindWindowA removed it";

    // A receiver that comes back is found again.
    auto again = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    ASSERT_NE(nullptr, receiver);
    EXPECT_EQ(0, Send(receiver, "COUNT"));
}

TEST_F(CrossProcess, BadFramesCloseTheirConnectionAndReachNoWindow)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);

    struct BadFrame {
        const char *what;
        std::vector<uint8_t> bytes;
        bool close_after;  // we hang up instead of waiting for the peer to
    };
    std::vector<uint8_t> oversized(layer::kRequestHeaderBytes);
    layer::EncodeRequestHeader(oversized.data(), 65, layer::kLayerMostData + 1, 0);
    std::vector<uint8_t> long_name(layer::kRequestHeaderBytes);
    layer::EncodeRequestHeader(long_name.data(), 65, 4, 200);
    std::vector<uint8_t> truncated(layer::kRequestHeaderBytes + 10);
    layer::EncodeRequestHeader(truncated.data(), 65, 100, 0);
    std::vector<uint8_t> wrong_kind(layer::kRequestHeaderBytes);
    layer::EncodeRequestHeader(wrong_kind.data(), 65, 0, 0);
    wrong_kind[4] = 9;
    const BadFrame frames[] = {
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '\r', '\n'}, false},
        {"oversized data", oversized, false},
        {"sender name beyond the bound", long_name, false},
        {"unknown kind", wrong_kind, false},
        {"truncated, then hung up", truncated, true},
    };
    int counts_asked = 0;
    for (const BadFrame &frame : frames) {
        const int fd = RawConnection();
        ASSERT_GE(fd, 0) << frame.what;
        ASSERT_EQ(static_cast<ssize_t>(frame.bytes.size()),
                  send(fd, frame.bytes.data(), frame.bytes.size(), MSG_NOSIGNAL))
            << frame.what;
        if (frame.close_after) {
            close(fd);
        } else {
            EXPECT_TRUE(ClosedWithoutReply(fd)) << frame.what;
            close(fd);
        }
        EXPECT_EQ(counts_asked++, Send(receiver, "COUNT")) << "no window saw " << frame.what << "; the peer serves on";
    }
}

TEST_F(CrossProcess, HalfFramesAndCrowdsDoNotStopServing)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    std::vector<int> crowd;
    for (int i = 0; i < 100; ++i) {
        const int fd = RawConnection();
        ASSERT_GE(fd, 0);
        crowd.push_back(fd);
    }
    uint8_t half[layer::kRequestHeaderBytes];
    layer::EncodeRequestHeader(half, 65, 1000, 0);
    for (int fd : crowd) {
        send(fd, half, sizeof half, MSG_NOSIGNAL);  // a header, and the data never comes
    }
    const std::string block(33104, 'b');
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Fingerprint(65, block.data(), block.size()), Send(receiver, block)) << "block " << i;
    }
    EXPECT_EQ(20, Send(receiver, "COUNT"));
    for (int fd : crowd) {
        close(fd);
    }
}

TEST_F(CrossProcess, PeersOfAnotherUserAreRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
#ifdef LAYER_PEER_THROUGH_EMULATOR
    // Natively the kernel starts the peer for the other user whatever the
    // build tree's modes; an emulator running as that user must open it.
    for (std::filesystem::path up = std::filesystem::path(LAYER_PEER_PATH).parent_path(); up != up.root_path();
         up = up.parent_path()) {
        struct stat mode;
        if (stat(up.c_str(), &mode) != 0 || (mode.st_mode & S_IXOTH) == 0) {
            GTEST_SKIP() << "the emulated peer lies under " << up << ", closed to other users";
        }
    }
#endif
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    // Give the other user a way to the socket, which the directory denies it:
    // a link to the socket in a directory it may enter, the socket writable.
    std::string socket_path;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().find("c5476526563.") == 0) {
            socket_path = entry.path().string();
        }
    }
    ASSERT_FALSE(socket_path.empty());
    char pattern[] = "/tmp/tvo.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string open_directory = pattern;
    chmod(open_directory.c_str(), 0755);
    const std::string way_in = open_directory + "/way-in";
    ASSERT_EQ(0, link(socket_path.c_str(), way_in.c_str()));
    chmod(way_in.c_str(), 0666);

    const std::string output = test_files::FreshPath("nobody.out");
    ChildProcess ours({LAYER_PEER_PATH, "rawsend", way_in}, output);
    ASSERT_TRUE(ours.Wait(kGenerous).has_value());
    EXPECT_EQ("answer " + std::to_string(Fingerprint(65, "abcd", 4)) + "\n", test_files::ReadAll(output))
        << "the same way in works for this user";

    ChildProcess nobody({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LAYER_PEER_PATH,
                         "rawsend", way_in},
                        output);
    ASSERT_TRUE(nobody.Wait(kGenerous).has_value());
    EXPECT_EQ("closed\n", test_files::ReadAll(output)) << "connected, then refused without an answer";
    EXPECT_EQ(1, Send(receiver, "COUNT")) << "only our own request reached the window";
    std::filesystem::remove_all(open_directory);
}

TEST_F(CrossProcess, CloseSignalsCloseTheWindowAndTheProcessEndsCleanly)
{
    // The peers start with the close signals blocked, as some job runners
    // leave them: the window still closes on each.
    sigset_t close_signals;
    sigset_t before;
    sigemptyset(&close_signals);
    for (int close_signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&close_signals, close_signal);
    }
    pthread_sigmask(SIG_BLOCK, &close_signals, &before);
    for (int close_signal : {SIGINT, SIGTERM, SIGHUP}) {
        auto peer = StartReceiver("TvRec");
        // A window that has served a call. (ThreadSanitizer's runtime can lose
        // a signal that comes while the process is just starting up.)
        EXPECT_EQ(0, Send(FindWindowA("TvRec", nullptr), "COUNT"));
        peer->Signal(close_signal);
        const auto status = peer->Wait(kGenerous);
        ASSERT_TRUE(status.has_value()) << strsignal(close_signal);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << strsignal(close_signal);
        EXPECT_EQ(nullptr, FindWindowA("TvRec", nullptr));
        EXPECT_EQ(1u, SocketFiles()) << "its socket went with the window";
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST_F(CrossProcess, TerminalKeysArriveAsVirtualKeys)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    const std::string log = test_files::FreshPath("keys.log");
    ChildProcess peer({LAYER_PEER_PATH, "keys", "TvRec", log}, "", slave);
    close(slave);
    ASSERT_TRUE(peer.started());
    // "ready" appears on the terminal once the window serves.
    std::string screen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerous);
    while (screen.find("ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
        char bytes[256];
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            const ssize_t got = read(master, bytes, sizeof bytes);
            if (got > 0) {
                screen.append(bytes, static_cast<size_t>(got));
            }
        }
    }
    ASSERT_NE(std::string::npos, screen.find("ready")) << "the terminal showed: " << screen;
    ASSERT_EQ(3, write(master, "pP7", 3));
    std::string keys;
    while (std::count(keys.begin(), keys.end(), '\n') < 6 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        keys = test_files::ReadAll(log);
    }
    EXPECT_EQ("down 80\nup 80\ndown 80\nup 80\ndown 55\nup 55\n", keys);
    ASSERT_EQ(1, write(master, "\x03", 1));  // Ctrl-C
    const auto status = peer.Wait(kGenerous);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    close(master);
}

TEST(Terminal, RowsThatChangedAreWrittenOnceAsPlainLines)
{
    const std::string output = test_files::FreshPath("draw.out");
    ChildProcess peer({LAYER_PEER_PATH, "draw"}, output);
    ASSERT_TRUE(peer.Wait(kGenerous).has_value());
    EXPECT_EQ("hello\nworld\nHEllo\n  x?\n", test_files::ReadAll(output));
}

}  // namespace
