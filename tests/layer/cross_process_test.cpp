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
#include <atomic>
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

// A ceiling for waits, not an expected time: a wait ends as soon as its condition holds, so a
// passing run does not sit it out. RawRequest and ClosedWithoutReply divide it by 1000 to get the
// seconds of a timeval, here 20; a value under 1000 would give 0, which for SO_RCVTIMEO means no
// limit at all.
constexpr int kGenerous = 20000;  // ms: waits for conditions on a loaded machine

// Measured on the steady clock, so a change of the wall clock cannot upset the limits the tests
// set. The cast cuts off fractions: 1999.9 ms gives 1999.
int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// One request as a foreign program would send it; bytes only, no reply read.
std::vector<uint8_t> RawFrame(const std::string &data, const std::string &sender_name = "")
{
    std::vector<uint8_t> frame(layer::kRequestHeaderBytes);
    // The 65 is the dw_data that Send uses by default, so an answer to a raw request can be
    // compared with Fingerprint(65, ...) just like one that came through SendMessageA.
    layer::EncodeRequestHeader(frame.data(), 65, static_cast<uint32_t>(data.size()),
                               static_cast<uint16_t>(sender_name.size()));
    // The header gives two lengths and no offsets, so the parts behind it are told apart by
    // position alone: the name first, then the data. An empty name adds nothing and the data
    // follows the header directly.
    frame.insert(frame.end(), sender_name.begin(), sender_name.end());
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// A stream socket may take part of the bytes, so the loop goes on from where the last send
// stopped. False means the connection failed with some unknown first part already sent.
// MSG_NOSIGNAL turns a connection the peer has closed into an error; without it SIGPIPE could end
// the whole test process.
bool SendBytes(int fd, const std::vector<uint8_t> &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The answer to a request sent on a raw connection; -1 when none came.
int64_t RawRequest(int fd, const std::string &data, const std::string &sender_name = "")
{
    if (!SendBytes(fd, RawFrame(data, sender_name))) {
        return -1;
    }
    // The limit holds for one recv, not for the whole reply: a reply that came in several pieces
    // could take longer in total. When it passes, recv returns -1 and the request counts as
    // unanswered.
    timeval limit{kGenerous / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t reply[layer::kReplyBytes];
    size_t got = 0;
    // The reply has a fixed size but may arrive in pieces. A result of 0 means the peer closed
    // before the reply was complete, which counts as no answer, just as an error does.
    while (got < sizeof reply) {
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) {
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    int64_t result = -1;
    // Bytes that do not decode as a reply also give -1. A true answer of -1 would look the same,
    // so this helper suits requests whose expected answer is something else.
    return layer::DecodeReply(reply, &result) ? result : -1;
}

// Natively the kernel starts the peer for another user whatever the build
// tree's modes; an emulator running as that user must open the peer itself.
// The folder that keeps other users out, or "" when none does.
std::string PeerClosedToOtherUsers()
{
#ifdef LAYER_PEER_THROUGH_EMULATOR
    // Goes from the peer's own folder upwards and stops before the root: for /a/b/peer it looks at
    // /a/b, then /a. One closed folder anywhere on the way is enough to keep another user from the
    // file.
    for (std::filesystem::path up = std::filesystem::path(LAYER_PEER_PATH).parent_path(); up != up.root_path();
         up = up.parent_path()) {
        struct stat mode;
        // On a folder, the execute bit for others is the right to pass through it. A folder that
        // cannot be examined counts as closed too, so the tests that ask are skipped rather than
        // failed.
        if (stat(up.c_str(), &mode) != 0 || (mode.st_mode & S_IXOTH) == 0) {
            return up.string();
        }
    }
#endif
    return "";
}

// True once the peer has closed fd, waiting up to deadline_ms.
bool ClosedByPeer(int fd, int deadline_ms)
{
    // POLLIN is reported both for waiting data and for the end of the stream; the recv below tells
    // them apart, since 0 comes only at the end. Waiting data therefore gives false, and one byte
    // of it is used up by the question.
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, deadline_ms) <= 0) {
        return false;
    }
    uint8_t byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Answers the message that the peer sends back while this process still waits in its own
// SendMessageA. The first test expects the peer to return 78 for CALLBACK, one more than the 77
// here, so the two numbers change together.
LRESULT CALLBACK SenderProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_COPYDATA) {
        return 77;  // the peer's CALLBACK asks this
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// Common ground of the tests with a peer: a socket directory of the test's own and one sender
// window in this process. That window has a socket too, so the directory holds one socket before a
// peer starts and two while a peer serves, which the SocketFiles checks rely on. A test starts a
// peer, finds its window by class name, and then talks to it through Send or, below the window
// calls, through raw connections.
class CrossProcess : public OwnSocketDirectory {
protected:
    void SetUp() override
    {
        // The base comes first: the window made below puts its socket in the directory that the
        // base sets up.
        OwnSocketDirectory::SetUp();
        static int serial = 0;
        // The serial lasts for the whole process, so the fixtures register TvSender0, TvSender1
        // and so on, and no name is registered twice even if a class was left behind.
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
        // Undone in the reverse order of SetUp: a class can be unregistered once its window is
        // gone, and the window must go while its socket directory still exists.
        DestroyWindow(sender);
        UnregisterClassA(sender_class.c_str(), nullptr);
        OwnSocketDirectory::TearDown();
    }

    // A peer receiver with a window of `class_name`, serving when this returns.
    std::unique_ptr<ChildProcess> StartReceiver(const std::string &class_name)
    {
        auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{LAYER_PEER_PATH, "receiver", class_name});
        EXPECT_TRUE(peer->started());
        // The peer says "ready" once it serves, so a FindWindowA right after this call does not
        // race with the making of the window. A failure is recorded but the peer is returned all
        // the same, because gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ("ready", peer->ReadLine(kGenerous).value_or("(nothing)"));
        return peer;
    }

    // Without `from`, the fixture's own window is named as the sender, so a null sender cannot be
    // sent this way. The returned 0 has two meanings, an answer of 0 or no answer at all; tests
    // that must tell them apart use SendMessageTimeoutA.
    LRESULT Send(HWND to, const std::string &text, ULONG_PTR dw_data = 65, HWND from = nullptr)
    {
        // The size is taken from the string, so zero bytes inside the text travel too and no
        // closing NUL is sent. The const_cast is there because lpData has no const form.
        COPYDATASTRUCT envelope{dw_data, static_cast<DWORD>(text.size()), const_cast<char *>(text.data())};
        return SendMessageA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(from != nullptr ? from : sender),
                            reinterpret_cast<LPARAM>(&envelope));
    }

    // A raw connection to the peer's socket, as a foreign program would open it.
    int RawConnection()
    {
        for (const auto &entry : std::filesystem::directory_iterator(directory)) {
            const std::string name = entry.path().filename().string();
            // A socket's name starts with "c" and the class name in hex: T, v, R, e, c are 54, 76,
            // 52, 65, 63. The dot belongs to the test, as it keeps out longer names that begin
            // with TvRec, and the sender's own socket does not match either.
            if (entry.is_socket() && name.find("c5476526563.") == 0) {  // "TvRec"
                const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                // The path must fit into sun_path. A longer one would be cut here without a word
                // and the connect below would then fail, so the socket directory needs a short
                // name.
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", entry.path().c_str());
                if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                    return fd;
                }
                // A refused socket, such as one left by a dead process, is passed over and the
                // search goes on. The caller owns the descriptor that is returned; -1 means that
                // no socket of this name took the connection.
                close(fd);
            }
        }
        return -1;
    }

    // A connection that fails is recorded as a test failure and still takes its place as -1, so
    // the result has `count` entries in the order of connecting. The caller closes them, usually
    // with CloseAll.
    std::vector<int> Crowd(int count)
    {
        std::vector<int> crowd;
        for (int i = 0; i < count; ++i) {
            const int fd = RawConnection();
            EXPECT_GE(fd, 0);
            crowd.push_back(fd);
        }
        return crowd;
    }

    static void CloseAll(std::vector<int> &fds)
    {
        for (int fd : fds) {
            close(fd);
        }
        // Emptied so that a second call does nothing. The system gives out descriptor numbers
        // again, and closing an old number twice could close something else.
        fds.clear();
    }

    // A peer in `mode` ("keys" or "busy") on a terminal of its own, serving
    // when this returns; *master is the terminal's other end. Null if it
    // never said "ready" there.
    std::unique_ptr<ChildProcess> StartOnTerminal(const std::string &mode, const std::string &log, int *master)
    {
        int slave = -1;
        if (openpty(master, &slave, nullptr, nullptr, nullptr) != 0) {
            return nullptr;
        }
        // The peer's output goes to the terminal rather than to a pipe, so "ready" has to be read
        // from the master end below and not with ReadLine.
        auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{LAYER_PEER_PATH, mode, "TvRec", log}, "",
                                                   slave);
        // The peer has its own copy of this end. With ours closed, the terminal's life depends on
        // the peer alone.
        close(slave);
        std::string screen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerous);
        // The word may arrive in pieces or among other output, so the bytes are gathered and the
        // whole text is searched after each read. The poll of 100 ms keeps the loop coming back to
        // the deadline even when nothing arrives.
        while (screen.find("ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
            char bytes[256];
            pollfd ready{*master, POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                const ssize_t got = read(*master, bytes, sizeof bytes);
                if (got > 0) {
                    screen.append(bytes, static_cast<size_t>(got));
                }
            }
        }
        if (screen.find("ready") == std::string::npos) {
            ADD_FAILURE() << "the terminal showed: " << screen;
            return nullptr;
        }
        return peer;
    }

    // The key log once it has `lines` lines, or as it is when time is up.
    static std::string LoggedKeys(const std::string &log, size_t lines)
    {
        std::string keys;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerous);
        // Counts line ends, not text, so a line still being written is not taken for complete. The
        // result may hold more than `lines` lines or fewer; callers compare the whole text, which
        // catches missing keys as well as extra ones.
        while (static_cast<size_t>(std::count(keys.begin(), keys.end(), '\n')) < lines &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            keys = test_files::ReadAll(log);
        }
        return keys;
    }

    // The peer's resident memory in KiB.
    LRESULT PeerResidentKiB(HWND receiver) { return Send(receiver, "RSS"); }

    // A peer whose resident memory tells what it keeps: in the sanitizer
    // build freed memory would otherwise stay held back in quarantine.
    std::unique_ptr<ChildProcess> StartMeasuredReceiver(const std::string &class_name)
    {
        const char *before = std::getenv("ASAN_OPTIONS");
        // Copied before setenv, which may make the pointer from getenv invalid. `before` is used
        // afterwards only as a yes or no, to tell a variable that was not set from one that was
        // set but empty.
        const std::string kept = before != nullptr ? before : "";
        // A child takes its environment at its start, so the variable is changed around
        // StartReceiver and put back right after. The extra options go at the end, where they win
        // over the same options given earlier in the string.
        setenv("ASAN_OPTIONS", (kept + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
        auto peer = StartReceiver(class_name);
        if (before != nullptr) {
            setenv("ASAN_OPTIONS", kept.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
        return peer;
    }

    // True when the peer closes the connection without a reply.
    static bool ClosedWithoutReply(int fd)
    {
        timeval limit{kGenerous / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t byte;
        // Only an orderly end of the stream gives 0. A byte of a reply, the time limit or a
        // connection reset all give false, so a peer that answers a bad frame fails the test just
        // as one that keeps the connection open.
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
            // Each step adds 31, which is 5 modulo 26: A, F, K and so on, with a period of 26
            // bytes. Data that is cut, shifted or overwritten therefore rarely looks like the
            // original, as it could with one repeated letter.
            data[i] = static_cast<char>('A' + (i * 31) % 26);
        }
        // The dw_data changes with the size, so an answer also shows that this number arrived, not
        // just the bytes. The sizes run from an empty message to exactly the largest one allowed.
        EXPECT_EQ(Fingerprint(65 + size, data.data(), size), Send(receiver, data, 65 + size)) << size << " bytes";
    }
    EXPECT_EQ(1, Send(receiver, "WHO")) << "the sender's window arrives as a handle";
    EXPECT_EQ(0, Send(receiver, "WHO", 65, reinterpret_cast<HWND>(0x7))) << "an unknown sender arrives as 0";
    EXPECT_EQ(78, Send(receiver, "CALLBACK")) << "a message sent back during the call is served";
    const std::string too_large(layer::kLayerMostData + 1, 'x');
    EXPECT_EQ(0, Send(receiver, too_large)) << "beyond the bound nothing is sent";
    // Five sizes, two WHO and one CALLBACK make 8. The message beyond the bound was never
    // delivered, and COUNT does not count itself.
    EXPECT_EQ(8, Send(receiver, "COUNT")) << "messages handled before";
}

// A socket address holds 107 bytes of path: windows still meet in a
// directory whose path leaves no room for a socket's name, or is longer than
// an address altogether. Each row: the directory's path length, around the
// point where its sockets' paths pass 107 bytes and far beyond.
TEST_F(CrossProcess, WindowsMeetInADirectoryOfAnyPathLength)
{
    for (size_t length : {size_t{40}, size_t{84}, size_t{86}, size_t{88}, size_t{90}, size_t{106}, size_t{107},
                          size_t{108}, size_t{300}, size_t{3000}}) {
        std::string deep = directory + "/" + std::to_string(length);
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700)) << deep;
        while (deep.size() < length) {
            deep += "/" + std::string(std::min<size_t>(200, std::max<size_t>(length - deep.size(), 2) - 1), 'd');
            ASSERT_EQ(0, mkdir(deep.c_str(), 0700)) << deep;
        }
        setenv("TOLVANE_WIN32_DIR", deep.c_str(), 1);
        auto peer = StartReceiver("TvRec");
        HWND receiver = FindWindowA("TvRec", nullptr);
        EXPECT_NE(nullptr, receiver) << deep.size() << " bytes";
        EXPECT_EQ(Fingerprint(65, "deep", 4), Send(receiver, "deep")) << deep.size() << " bytes";
        // The peer reaches a window of this process there too.
        HWND near = CreateWindowExA(0, sender_class.c_str(), "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                    nullptr);
        EXPECT_NE(nullptr, near) << deep.size() << " bytes";
        EXPECT_EQ(78, Send(receiver, "CALLBACK", 65, near)) << deep.size() << " bytes";
        DestroyWindow(near);
        peer.reset();
        setenv("TOLVANE_WIN32_DIR", directory.c_str(), 1);
    }
}

TEST_F(CrossProcess, APeerThatDiesInACallMakesTheCallFail)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Send(receiver, "EXIT"));
    const auto waited = std::chrono::steady_clock::now() - start;
    // An answer of 0 would come from a timeout as well, so the time is what shows that the broken
    // connection ended the call.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), LAYER_SEND_TIMEOUT_MS)
        << "ended by the peer's death, not by the timeout";
    // Waits for the process to be gone before the next call, so that COUNT meets a dead window and
    // not one that is still on its way out.
    EXPECT_TRUE(peer->Wait(kGenerous).has_value());
    EXPECT_EQ(0, Send(receiver, "COUNT")) << "the dead window answers nothing";
}

TEST_F(CrossProcess, AStalledPeerIsWaitedFor)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    EXPECT_EQ(1, Send(receiver, "STALL 1500"));
    // COUNT tells of one earlier message: the slow request was delivered once and was not sent
    // again while the caller waited.
    EXPECT_EQ(1, Send(receiver, "COUNT"));
}

TEST_F(CrossProcess, StaleSocketsOfDeadProcessesAreSkippedAndRemoved)
{
    auto peer = StartReceiver("TvRec");
    ASSERT_EQ(2u, SocketFiles());  // ours and the peer's
    // SIGKILL cannot be handled, so the peer has no chance to remove its socket, unlike the close
    // signals tested further down.
    peer->Signal(SIGKILL);
    ASSERT_TRUE(peer->Wait(kGenerous).has_value());
    EXPECT_EQ(2u, SocketFiles()) << "a killed process leaves its socket";
    EXPECT_EQ(nullptr, FindWindowA("TvRec", nullptr));
    EXPECT_EQ(1u, SocketFiles()) << "FindWindowA removed it";

    // A receiver that comes back is found again.
    auto again = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    ASSERT_NE(nullptr, receiver);
    // A count of 0 shows that the handle leads to the new process and that nothing meant for the
    // old one reached it.
    EXPECT_EQ(0, Send(receiver, "COUNT"));
}

TEST_F(CrossProcess, ASearchWhileAWindowIsMadeLeavesItsSocketAlone)
{
    // A search that met a socket bound but not yet listening was refused, took
    // the new window for a dead one and removed its socket: the window was
    // never found again. The moment is short: two thousand windows, searched
    // for all the while by four threads (before the mend, about one in four
    // lost its socket).
    ChildProcess peer({LAYER_PEER_PATH, "windows", "TvMade", "2000"});
    ASSERT_EQ("ready", peer.ReadLine(kGenerous).value_or(""));
    std::atomic<bool> done{false};
    std::vector<std::thread> searchers;
    for (int i = 0; i < 4; ++i) {
        searchers.emplace_back([&done] {
            while (!done.load()) {
                FindWindowA("TvMade", nullptr);
            }
        });
    }
    // Ten times the usual limit, as the peer makes its two thousand windows while four threads
    // search without a pause.
    const std::optional<std::string> said = peer.ReadLine(10 * kGenerous);
    const std::optional<int> status = peer.Wait(kGenerous);
    // The searchers must be stopped and joined before any ASSERT can leave the test: destroying a
    // thread that is still joinable ends the process. That is why the peer's line and status are
    // only stored above and judged after the joins.
    done = true;
    for (std::thread &searcher : searchers) {
        searcher.join();
    }
    EXPECT_EQ("vanished 0", said.value_or("no answer"));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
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
    // Just the header, announcing one byte more than the bound with no data behind it: the peer
    // has to refuse on the announced size without waiting for the data.
    layer::EncodeRequestHeader(oversized.data(), 65, layer::kLayerMostData + 1, 0);
    std::vector<uint8_t> long_name(layer::kRequestHeaderBytes);
    layer::EncodeRequestHeader(long_name.data(), 65, 4, 200);
    std::vector<uint8_t> truncated(layer::kRequestHeaderBytes + 10);
    // Announces 100 bytes of data while 10 follow. So far nothing in it is wrong, so the peer
    // would rightly wait for more; hanging up is what makes it a bad frame, hence close_after.
    layer::EncodeRequestHeader(truncated.data(), 65, 100, 0);
    std::vector<uint8_t> wrong_kind(layer::kRequestHeaderBytes);
    layer::EncodeRequestHeader(wrong_kind.data(), 65, 0, 0);
    // The kind lies in byte 4 of the header. It is overwritten after encoding, so that everything
    // else in the frame stays correct and the kind alone is the reason to refuse it.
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
        // The COUNT calls are themselves messages, so the expected answers run 0, 1, 2 and on. One
        // bad frame that reached the window would push the number up by one from there on.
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
    // Twenty blocks and nothing else: none of the hundred unfinished frames was handed to the
    // window.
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
    if (const std::string closed = PeerClosedToOtherUsers(); !closed.empty()) {
        GTEST_SKIP() << "the emulated peer lies under " << closed << ", closed to other users";
    }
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
    // mkdtemp makes the folder for its owner alone, so it has to be opened before the other user
    // can pass through.
    chmod(open_directory.c_str(), 0755);
    const std::string way_in = open_directory + "/way-in";
    // A hard link is a second name for the same socket, so a connection through it reaches the
    // same listener. Both names must lie on one file system, or link fails.
    ASSERT_EQ(0, link(socket_path.c_str(), way_in.c_str()));
    // The mode belongs to the socket and not to the name, so it changes for the original as well.
    // There the closed directory still keeps other users out.
    chmod(way_in.c_str(), 0666);

    const std::string output = test_files::FreshPath("nobody.out");
    // The control run: the same program through the same path, but as this user. Without it, the
    // refusal below could come from a broken link or a wrong mode and would prove nothing about
    // the user.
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
    // A child inherits the mask of the thread that starts it, so the peers begin with these
    // signals blocked. The old mask is put back at the end, as it would otherwise pass on to the
    // peers of later tests.
    pthread_sigmask(SIG_BLOCK, &close_signals, &before);
    for (int close_signal : {SIGINT, SIGTERM, SIGHUP}) {
        auto peer = StartReceiver("TvRec");
        // A window that has served a call. (ThreadSanitizer's runtime can lose
        // a signal that comes while the process is just starting up.)
        EXPECT_EQ(0, Send(FindWindowA("TvRec", nullptr), "COUNT"));
        peer->Signal(close_signal);
        const auto status = peer->Wait(kGenerous);
        ASSERT_TRUE(status.has_value()) << strsignal(close_signal);
        // A signal left to its default action would also end the process, but then WIFEXITED is
        // false. The check thus asks for a normal exit after the window has closed.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << strsignal(close_signal);
        EXPECT_EQ(nullptr, FindWindowA("TvRec", nullptr));
        EXPECT_EQ(1u, SocketFiles()) << "its socket went with the window";
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Close signals sent at once, one right after the other, to a program that
// takes a while to finish once its window is closed.
struct CloseSignalsRow {
    const char *name;
    std::vector<int> signals;
    bool finishes;  // the program finishes its work and exits with 0; else one of the signals ends it
};

const CloseSignalsRow kCloseSignalsRows[] = {
    {"IntThenTerm", {SIGINT, SIGTERM}, true},
    {"TermThenHup", {SIGTERM, SIGHUP}, true},
    // The third to be handled ends it; signals that wait together are
    // handled lowest number first.
    {"ThreeRequests", {SIGINT, SIGTERM, SIGHUP}, false},
};

// Takes the fixture's peer helpers and adds a row of the table as the parameter, so the test below
// runs once for each order of signals.
class CloseSignals : public CrossProcess, public ::testing::WithParamInterface<CloseSignalsRow> {};

TEST_P(CloseSignals, ASecondRequestLetsTheProgramFinishAThirdEndsIt)
{
    const CloseSignalsRow &row = GetParam();
    ChildProcess peer({LAYER_PEER_PATH, "closing", "TvRec"});
    ASSERT_EQ("ready", peer.ReadLine(kGenerous).value_or("(nothing)"));
    EXPECT_EQ(0, Send(FindWindowA("TvRec", nullptr), "COUNT"));  // it serves (and takes signals)
    for (int close_signal : row.signals) {
        peer.Signal(close_signal);
    }
    const auto status = peer.Wait(kGenerous);
    ASSERT_TRUE(status.has_value());
    const std::string ended = WIFSIGNALED(*status) ? strsignal(WTERMSIG(*status))
                                                   : "exit code " + std::to_string(WEXITSTATUS(*status));
    if (row.finishes) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ended;
        // Read after the process has ended: the line is still waiting in the pipe.
        EXPECT_EQ("done", peer.ReadLine(kGenerous).value_or("(nothing)")) << "it finished its work";
    } else {
        // The process must die of one of the signals in its row. Any other, such as one from a
        // crash, has a count of 0 and fails the test.
        EXPECT_TRUE(WIFSIGNALED(*status) && std::count(row.signals.begin(), row.signals.end(), WTERMSIG(*status)) == 1)
            << ended;
        // No wait is needed, since the process is already dead and whatever it wrote is there to
        // read. A "done" would mean it had finished its work in spite of the third request.
        EXPECT_EQ("(nothing)", peer.ReadLine(0).value_or("(nothing)")) << "ended at once";
    }
}

INSTANTIATE_TEST_SUITE_P(CrossProcess, CloseSignals, ::testing::ValuesIn(kCloseSignalsRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CrossProcess, SendMessageTimeoutTellsAnAnswerFromNone)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    auto send = [&](HWND to, const std::string &text, UINT timeout_ms, DWORD_PTR *result) {
        COPYDATASTRUCT envelope{65, static_cast<DWORD>(text.size()), const_cast<char *>(text.data())};
        return SendMessageTimeoutA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(sender),
                                   reinterpret_cast<LPARAM>(&envelope), SMTO_NORMAL, timeout_ms, result);
    };
    // Set to 7 before a call so that a result left untouched shows up: neither an expected answer
    // nor the 0 of a failed call equals it.
    DWORD_PTR result = 7;
    EXPECT_NE(0, send(receiver, "hello", kGenerous, &result));
    EXPECT_EQ(static_cast<DWORD_PTR>(Fingerprint(65, "hello", 5)), result);
    result = 7;
    EXPECT_NE(0, send(receiver, "COUNT", kGenerous, &result)) << "an answer of 0 is an answer";
    EXPECT_EQ(1u, result);
    result = 7;
    EXPECT_EQ(0, send(reinterpret_cast<HWND>(0x7fff0001), "hello", kGenerous, &result)) << "no such window";
    EXPECT_EQ(0u, result);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, send(receiver, "STALL 3000", 300, &result)) << "no answer within 300 ms";
    // The peer stalls for 3000 ms, so returning before 2500 shows that the caller's own 300 ms
    // ended the call and not the late answer. The room between them is for a loaded machine.
    EXPECT_LT(MsSince(start), 2500) << "it gave up at its own limit";
}

TEST_F(CrossProcess, TerminalKeysArriveAsVirtualKeys)
{
    int master = -1;
    const std::string log = test_files::FreshPath("keys.log");
    auto peer = StartOnTerminal("keys", log, &master);
    ASSERT_NE(nullptr, peer);
    ASSERT_EQ(3, write(master, "pP7", 3));
    // Small and capital P are the same virtual key, 80, and the digit 7 is 55. A terminal reports
    // no release of a key, so an "up" follows each "down" at once: three bytes give six lines.
    EXPECT_EQ("down 80\nup 80\ndown 80\nup 80\ndown 55\nup 55\n", LoggedKeys(log, 6));
    ASSERT_EQ(1, write(master, "\x03", 1));  // Ctrl-C
    const auto status = peer->Wait(kGenerous);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    close(master);
}

TEST_F(CrossProcess, ManyNewSenderNamesKeepMemoryBounded)
{
    auto peer = StartMeasuredReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    const std::string query(120, 'q');
    const int fd = RawConnection();
    ASSERT_GE(fd, 0);
    // Names of the same form as the sockets' names: the class name in hex, then two numbers. The
    // first number makes each one new.
    auto name = [](int i) { return "c5456." + std::to_string(i) + ".1"; };
    for (int i = 0; i < 2000; ++i) {  // the table and the heap at their working size
        ASSERT_EQ(Fingerprint(65, query.data(), query.size()), RawRequest(fd, query, name(i)));
    }
    // Taken after the warm-up of 2000 names, so memory that is needed once and then used again
    // does not count as growth.
    const LRESULT before = PeerResidentKiB(receiver);
    // Every request names a sender never seen before; some come on
    // connections of their own that close at once.
    constexpr int kNames = 32000;
    for (int i = 2000; i < kNames; ++i) {
        // One name in a hundred comes on a connection of its own, which makes 300 of the 30000
        // names measured. Names kept for each connection and names kept for the whole process
        // would both show.
        if (i % 100 == 0) {
            const int once = RawConnection();
            ASSERT_EQ(Fingerprint(65, query.data(), query.size()), RawRequest(once, query, name(i))) << i;
            close(once);
        } else {
            ASSERT_EQ(Fingerprint(65, query.data(), query.size()), RawRequest(fd, query, name(i))) << i;
        }
    }
    const LRESULT after = PeerResidentKiB(receiver);
    std::printf("resident: %ld KiB before, %ld KiB after\n", static_cast<long>(before), static_cast<long>(after));
    close(fd);
    // 4096 KiB over 30000 names is about 140 bytes a name, so a table that kept them all would
    // soon go beyond it.
    EXPECT_LT(after - before, 4096) << "KiB grown for " << kNames << " names: " << before << " to " << after;
    EXPECT_EQ(1, Send(receiver, "WHO")) << "a sender named in the usual way still arrives as a handle";
}

TEST_F(CrossProcess, IdleCrowdsMakeRoomForANewCaller)
{
    auto peer = StartReceiver("TvRec");
    std::vector<int> crowd = Crowd(300);  // more than a window keeps
    HWND receiver = FindWindowA("TvRec", nullptr);
    ASSERT_NE(nullptr, receiver);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fingerprint(65, "hello", 5), Send(receiver, "hello")) << "the new caller is served";
    EXPECT_LT(MsSince(start), 5000) << "served in turn, not after the crowd";
    // crowd.front() connected first and never sent anything, so it is the one that has been idle
    // longest.
    EXPECT_TRUE(ClosedByPeer(crowd.front(), kGenerous)) << "the longest idle gave way";
    CloseAll(crowd);
}

TEST_F(CrossProcess, ConnectAndCloseLoopsStopNoCallerThatExchangesRequests)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    const std::string block(33104, 'b');  // as large as an audio message
    const int64_t answer = Fingerprint(65, block.data(), block.size());
    // This exchange has to come before the loops start: the test is about a connection already in
    // use keeping its place while new ones pour in.
    ASSERT_EQ(answer, Send(receiver, block)) << "the caller's connection exchanges requests";
    std::atomic<bool> stop{false};
    std::atomic<long> loops_made{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 8; ++i) {
        loops.emplace_back([&] {
            while (!stop) {
                const int fd = RawConnection();
                close(fd);
                ++loops_made;
            }
        });
    }
    // The calls are not timed until the storm is well under way; otherwise they could all be over
    // before the threads had made many connections.
    while (loops_made < 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        // Failures are counted and judged after the joins below. An ASSERT here could leave the
        // test with threads still running.
        answered += Send(receiver, block) == answer ? 1 : 0;
    }
    stop = true;
    for (std::thread &loop : loops) {
        loop.join();
    }
    std::printf("%ld connections made and closed beside the calls\n", loops_made.load());
    EXPECT_EQ(100, answered) << "calls answered among 100";
}

TEST_F(CrossProcess, IncompleteFramesAreBoundedOverAllConnections)
{
    auto peer = StartMeasuredReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    const int exchanging = RawConnection();
    ASSERT_EQ(Fingerprint(65, "hello", 5), RawRequest(exchanging, "hello"));
    const LRESULT before = PeerResidentKiB(receiver);
    // 128 peers, each sending a frame one byte short of the largest.
    std::vector<uint8_t> frame = RawFrame(std::string(layer::kLayerMostData, 'p'));
    // Without its last byte the frame can never be complete, so the receiver can neither hand it
    // on nor let go of its data by serving it.
    frame.pop_back();
    std::vector<int> pests = Crowd(128);
    std::vector<size_t> sent(pests.size(), 0);
    size_t cut_off = 0;
    const auto start = std::chrono::steady_clock::now();
    // All peers are fed in turn without blocking, so their frames grow side by side. The loop ends
    // when each frame is either sent or cut off, or after 20 seconds if the receiver just stops
    // reading some of them.
    for (bool sending = true; sending && MsSince(start) < kGenerous;) {
        sending = false;
        for (size_t i = 0; i < pests.size(); ++i) {
            if (pests[i] < 0 || sent[i] == frame.size()) {
                continue;
            }
            // At most 64 KiB in one go, so that no peer gets its whole frame in before the others
            // have begun.
            const ssize_t n = send(pests[i], frame.data() + sent[i], std::min<size_t>(frame.size() - sent[i], 65536),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent[i] += static_cast<size_t>(n);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                close(pests[i]);
                // The number may be given out again after close, so the entry is marked; the loops
                // then pass over it and it is not closed twice.
                pests[i] = -1;  // the receiver closed it
                ++cut_off;
                continue;
            }
            sending = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const LRESULT after = PeerResidentKiB(receiver);
    std::printf("resident: %ld KiB before, %ld KiB after; %zu of %zu peers cut off\n", static_cast<long>(before),
                static_cast<long>(after), cut_off, pests.size());
    // Held in full, 128 frames of nearly 1 MiB would take about 128 MiB. Half of that is the
    // limit, so the receiver must bound the total over all connections and not just the size of
    // one frame.
    EXPECT_LT(after - before, 64 * 1024) << "KiB held for 128 incomplete frames of 1 MiB: " << before << " to "
                                         << after;
    const std::string block(33104, 'b');
    EXPECT_EQ(Fingerprint(65, block.data(), block.size()), RawRequest(exchanging, block))
        << "the connection that exchanges requests is served beside them";
    close(exchanging);
    for (int fd : pests) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

TEST_F(CrossProcess, LargeFramesLeaveNoBuffersBehind)
{
    auto peer = StartMeasuredReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    const LRESULT before = PeerResidentKiB(receiver);
    const std::string large(layer::kLayerMostData, 'L');
    const int64_t answer = Fingerprint(65, large.data(), large.size());
    std::vector<int> crowd;
    for (int i = 0; i < 100; ++i) {
        crowd.push_back(RawConnection());
        ASSERT_EQ(answer, RawRequest(crowd.back(), large)) << i;  // and then the connection idles
    }
    const LRESULT after = PeerResidentKiB(receiver);
    std::printf("resident: %ld KiB before, %ld KiB after\n", static_cast<long>(before), static_cast<long>(after));
    // If each of the hundred connections kept the buffer of its large frame, about 100 MiB would
    // stay behind; the limit of 32 MiB lets through only what does not grow that way.
    EXPECT_LT(after - before, 32 * 1024) << "KiB held by 100 idle connections: " << before << " to " << after;
    CloseAll(crowd);
}

TEST_F(CrossProcess, PipelinedStallsTakeTurnsWithOtherCallers)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    ASSERT_EQ(0, Send(receiver, "COUNT"));
    // Twenty requests of half a second each, sent at once and never read.
    const int hog = RawConnection();
    std::vector<uint8_t> pipeline;
    for (int i = 0; i < 20; ++i) {
        const std::vector<uint8_t> frame = RawFrame("STALL 500");
        pipeline.insert(pipeline.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(SendBytes(hog, pipeline));
    // Makes sure the calls below meet a receiver that is already busy with the pipeline, rather
    // than overtaking it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first stall has begun
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fingerprint(65, "turn", 4), Send(receiver, "turn")) << i;
        // The whole pipeline takes 20 times 500 ms, so 10 seconds. A caller who had to wait for
        // its end would be far beyond 4 seconds, while one or two stalls stay well below.
        EXPECT_LT(MsSince(start), 4000) << "waited for a stall or two, not the whole pipeline, call " << i;
    }
    close(hog);
}

TEST_F(CrossProcess, TricklingConnectionsDelayNobody)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    std::vector<int> tricklers = Crowd(50);
    uint8_t header[layer::kRequestHeaderBytes];
    layer::EncodeRequestHeader(header, 65, 1000, 0);
    for (int fd : tricklers) {
        ASSERT_EQ(static_cast<ssize_t>(sizeof header), send(fd, header, sizeof header, MSG_NOSIGNAL));
    }
    // Then each sends one byte of its data every 200 ms, in turn.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (size_t i = 0; !stop; ++i) {
            send(tricklers[i % tricklers.size()], "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // 4 ms between bytes, shared by 50 connections, gives each a byte every 200 ms. At
            // that pace 1000 bytes take 200 seconds, so no frame is completed while the calls run.
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int64_t slowest = 0;
    for (int i = 0; i < 10; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fingerprint(65, "query", 5), Send(receiver, "query")) << i;
        slowest = std::max(slowest, MsSince(start));
    }
    stop = true;
    // Joined before CloseAll empties the vector, which the thread reads without a lock.
    trickle.join();
    std::printf("slowest call: %lld ms\n", static_cast<long long>(slowest));
    EXPECT_LT(slowest, 2500) << "the slowest of ten calls, in ms";
    CloseAll(tricklers);
}

TEST_F(CrossProcess, SlowAndIdleConnectionsAreClosed)
{
    auto peer = StartReceiver("TvRec");
    HWND receiver = FindWindowA("TvRec", nullptr);
    const int idle = RawConnection();
    const int slow = RawConnection();
    const std::vector<uint8_t> frame = RawFrame("never complete");
    const auto first_byte = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < frame.size() && !closed && MsSince(first_byte) < 40000; ++i) {
        send(slow, &frame[i], 1, MSG_NOSIGNAL);  // one byte every 5 s
        // The wait for a close is also the pause between two bytes, so a connection that is cut
        // off ends the loop at once and not after the full 5 seconds.
        closed = ClosedByPeer(slow, 5000);
    }
    EXPECT_TRUE(closed) << "the slow frame was cut off";
    // A limit that started again with each byte would never run out here, as the bytes come every
    // 5 seconds. Closing within 25 seconds shows that the frame as a whole is timed.
    EXPECT_LT(MsSince(first_byte), 25000) << "timed from its first byte";
    EXPECT_TRUE(ClosedByPeer(idle, kGenerous)) << "the idle connection was closed";
    EXPECT_EQ(0, Send(receiver, "COUNT")) << "neither reached the window";
    close(idle);
    close(slow);
}

TEST_F(CrossProcess, OneDeadlineCoversConnectingAndTheRoundTrip)
{
    // A window whose process accepts 8 s late and then never answers.
    const std::string path = directory + "/c54764c617465.99999.1";  // "TvLate"
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
    // With a backlog of 0, Linux still lets one connection wait. The filler below takes that
    // place, so the next caller has to wait until the acceptor makes room.
    ASSERT_EQ(0, listen(listener, 0));
    const int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address)) << "the backlog is full";
    HWND late = FindWindowA("TvLate", nullptr);
    ASSERT_NE(nullptr, late) << "a full backlog is a live window";
    std::vector<int> accepted;
    std::thread acceptor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(8000));
        // Two connections are taken, the filler's and then the caller's, and neither gets an
        // answer. The vector is written in this thread and read only after the join.
        for (int i = 0; i < 2; ++i) {
            accepted.push_back(accept(listener, nullptr, nullptr));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Send(late, "anyone?"));
    const int64_t waited = MsSince(start);
    std::printf("the call took %lld ms\n", static_cast<long long>(waited));
    acceptor.join();
    // Reaching the window uses up about 8 seconds. If the wait for the answer then began with a
    // full timeout of its own, the call would last the timeout plus 8 seconds, beyond the 4
    // allowed.
    EXPECT_LT(waited, LAYER_SEND_TIMEOUT_MS + 4000) << "one call, one deadline";
    for (int fd : accepted) {
        close(fd);
    }
    close(filler);
    close(listener);
}

TEST_F(CrossProcess, KeysAndCloseRequestsComeBeforeBackToBackTicks)
{
    int master = -1;
    const std::string log = test_files::FreshPath("busy-keys.log");
    auto peer = StartOnTerminal("busy", log, &master);
    ASSERT_NE(nullptr, peer);
    // Gives the ticks time to fill the queue's turns; a key written earlier could be handled
    // before they start and would show nothing about the order.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the ticks run back to back
    ASSERT_EQ(1, write(master, "p", 1));
    EXPECT_EQ("down 80\nup 80\n", LoggedKeys(log, 2)) << "the key came between two ticks";
    ASSERT_EQ(1, write(master, "\x03", 1));  // Ctrl-C
    const auto status = peer->Wait(kGenerous);
    ASSERT_TRUE(status.has_value()) << "Ctrl-C closed the window between two ticks";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    close(master);
}

TEST_F(CrossProcess, ADirectoryOfAnotherUserIsRefusedWithTheWayOut)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a directory of another user";
    }
    // The default place, taken by user 65534 before this user came.
    char pattern[] = "/tmp/tvx.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string runtime = pattern;
    const std::string taken = runtime + "/tolvane-win32";
    ASSERT_EQ(0, mkdir(taken.c_str(), 0700));
    ASSERT_EQ(0, chown(taken.c_str(), 65534, 65534));
    const std::string output = test_files::FreshPath("taken.out");
    // The override is removed and the runtime folder replaced, so the peer works out the default
    // place itself. The shell joins error output to the captured file, and exec, with the peer's
    // path as $0, makes the status the peer's own.
    ChildProcess peer({"/usr/bin/env", "-u", "TOLVANE_WIN32_DIR", "XDG_RUNTIME_DIR=" + runtime, "/bin/sh", "-c",
                       std::string("exec \"$0\" receiver TvRec 2>&1"), LAYER_PEER_PATH},
                      output);
    const auto status = peer.Wait(kGenerous);
    ASSERT_TRUE(status.has_value());
    const std::string said = test_files::ReadAll(output);
    EXPECT_NE(std::string::npos, said.find("no window")) << said;
    // The message must be enough for a user to act on: which folder is refused, who owns it, and
    // the variable that chooses another place.
    for (const std::string &part : {taken, std::string("65534"), std::string("TOLVANE_WIN32_DIR")}) {
        EXPECT_NE(std::string::npos, said.find(part)) << "names " << part << ": " << said;
    }
    std::filesystem::remove_all(runtime);
}

TEST_F(CrossProcess, LinksSwappedOverNewSocketsChangeNoFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the attacker as another user";
    }
    if (const std::string closed = PeerClosedToOtherUsers(); !closed.empty()) {
        GTEST_SKIP() << "the emulated peer lies under " << closed << ", closed to other users";
    }
    // A directory of ours that others may write, an attacker of another user
    // who puts a link to our set-uid file in the place of each new socket.
    char pattern[] = "/tmp/tvw.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string open_directory = pattern;
    ASSERT_EQ(0, chmod(open_directory.c_str(), 0777));
    const std::string target = test_files::FreshPath("setuid-file");
    { std::FILE *file = std::fopen(target.c_str(), "w"); ASSERT_NE(nullptr, file); std::fclose(file); }
    // The mode is chosen to be noticed: if a change of mode meant for a new socket followed the
    // link to this file, 04755 would be gone.
    ASSERT_EQ(0, chmod(target.c_str(), 04755));
    ChildProcess attacker({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LAYER_PEER_PATH,
                           "swapper", open_directory, target});
    // The other process must be watching before the first window is made, or the early sockets
    // would go by unchallenged.
    ASSERT_EQ("watching", attacker.ReadLine(kGenerous).value_or("(nothing)"));
    // Read when a window is made, so it sends the windows below to the open folder. It is set back
    // to the fixture's directory after the loop, before TearDown needs it.
    setenv("TOLVANE_WIN32_DIR", open_directory.c_str(), 1);
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.lpszClassName = "TvSwapped";
    RegisterClassExA(&window_class);
    int made = 0;
    for (int i = 0; i < 200; ++i) {
        if (HWND window = CreateWindowExA(0, "TvSwapped", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                          nullptr)) {
            ++made;
            DestroyWindow(window);
        }
    }
    UnregisterClassA("TvSwapped", nullptr);
    setenv("TOLVANE_WIN32_DIR", directory.c_str(), 1);
    attacker.Signal(SIGKILL);
    struct stat info {};
    // lstat looks at the name itself, so had the file been replaced by a link, the link would be
    // examined and not what it points to.
    ASSERT_EQ(0, lstat(target.c_str(), &info));
    EXPECT_EQ(04755u, info.st_mode & 07777) << "the file's mode";
    // Each of the 200 attempts has to fail, because the folder can be written by others; the test
    // thus checks the refusal as well as the unharmed file.
    EXPECT_EQ(0, made) << "no window in a directory others may write";
    std::filesystem::remove_all(open_directory);
}

TEST(Terminal, RowsThatChangedAreWrittenOnceAsPlainLines)
{
    const std::string output = test_files::FreshPath("draw.out");
    ChildProcess peer({LAYER_PEER_PATH, "draw"}, output);
    ASSERT_TRUE(peer.Wait(kGenerous).has_value());
    // Output goes to a file here, not to a terminal. Comparing the whole text also catches a row
    // written twice, a row that had not changed, and any control sequence among the lines.
    EXPECT_EQ("hello\nworld\nHEllo\n  x?\n", test_files::ReadAll(output));
}

}  // namespace
