// The tolvane program as a user runs it: --help, the terminal lines, the P
// key and closing, against a receiver window of this test process.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "messaging/sb_formats.h"
#include "messaging/sb_wire.h"
#include "sender/sender.h"
#include "tests/support/capture_window.h"
#include "tests/support/message_kinds.h"
#include "tests/support/window_directory.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {

// Runs the built sender as a child process and plays its receiver with a window in this process.
// The child's messages are answered only while this process serves its message loop, so the tests
// wait through ServeUntil and its relatives and not by sleeping. Blocks collect in the receiver,
// and the child's output goes to files or a pseudo-terminal to be checked afterwards. Every test
// ends its child and checks for exit code 0. This limit only bounds a wait that has gone wrong; a
// passing run ends its waits earlier.
constexpr int kGenerousMs = 30000;

using Clock = std::chrono::steady_clock;

// An empty status means that no exit was seen in time. A child killed by a signal also fails here,
// because the sender is meant to catch the signal and leave normally.
bool Exited(const std::optional<int> &status, int code)
{
    return status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseOwnWindowDirectory();
        receiver = std::make_unique<CaptureWindow>(RECEIVER_CLASS_NAME);
        // The answer to a block, 12345, is the number the sender later shows as BufSpace=012345.
        receiver->respond = [](const CapturedMessage &message) {
            const std::string kind = Kind(message);
            return kind == "Q1" ? 2 : kind == "Q2" ? 22050 : kind == "Q4" ? 65535 : kind == "B" ? 12345 : 0;
        };
        // GetMessageA blocks while nothing arrives. Without these ticks, ServeUntil would never
        // get to look at its deadline once the sender falls silent.
        SetTimer(receiver->handle(), 1, 20, nullptr);  // wakes the loop below
    }

    void TearDown() override { receiver.reset(); }

    size_t Blocks() const
    {
        size_t blocks = 0;
        for (const CapturedMessage &message : receiver->received) {
            blocks += Kind(message) == "B" ? 1 : 0;
        }
        return blocks;
    }

    // Serves the receiver window until `done` holds or the time is up.
    bool ServeUntil(const std::function<bool()> &done, int deadline_ms = kGenerousMs)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(deadline_ms);
        MSG message;
        // The condition comes before the deadline, so a result that arrives at the last moment
        // still counts. A return of 0 or less from GetMessageA means quit or an error and ends the
        // wait as a failure.
        while (!done()) {
            if (Clock::now() > until || GetMessageA(&message, nullptr, 0, 0) <= 0) {
                return false;
            }
            DispatchMessageA(&message);
        }
        return true;
    }

    void ServeFor(int ms)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        // The outer limit is far beyond the time asked for, so it is the condition that ends the
        // wait.
        ServeUntil([&] { return Clock::now() > until; }, ms + kGenerousMs);
    }

    // Serves until no block has come for `quiet_ms`; false if blocks never stop.
    bool ServeUntilQuiet(int quiet_ms)
    {
        size_t seen = Blocks();
        auto since = Clock::now();
        // Each new block restarts the quiet period. The total wait still has the default limit, so
        // a sender that never pauses gives false and not an endless loop.
        return ServeUntil([&] {
            if (Blocks() != seen) {
                seen = Blocks();
                since = Clock::now();
            }
            return Clock::now() - since > std::chrono::milliseconds(quiet_ms);
        });
    }

    std::unique_ptr<CaptureWindow> receiver;
};

// Needs neither the fixture nor a receiver, since the program prints its help and exits by itself.
TEST(ProgramHelp, NamesTheThreeOptions)
{
    const std::string output = test_files::FreshPath("help.out");
    ChildProcess sender({TOLVANE_PATH, "--help"}, output);
    EXPECT_TRUE(Exited(sender.Wait(kGenerousMs), 0));
    const std::string text = test_files::ReadAll(output);
    for (const char *option : {"/dt=", "/ch=", "/sr="}) {
        EXPECT_NE(std::string::npos, text.find(option)) << option;
    }
}

// Words it does not understand: each said once on standard error, at the
// start, and skipped; the stream runs at the options it understood.
TEST_F(Program, SaysOnStandardErrorWhatItSkips)
{
    const std::string output = test_files::FreshPath("words.out");
    const std::string errors = test_files::FreshPath("words.err");
    // The value arrives as an argument of its own, yet the warning must quote "/sr 44100" as one.
    // Standard error has its own file, so it can be told apart from the status lines.
    ChildProcess sender({TOLVANE_PATH, "/sr", "44100", "--sr=44100", "/dt=24", "/ch=1"}, output, -1, errors);
    // A 24-bit block consumes no frame, so the sender's ring is full after four.
    ASSERT_TRUE(ServeUntil([&] { return Blocks() >= 4; }));
    sender.Signal(SIGINT);
    EXPECT_TRUE(Exited(sender.Wait(kGenerousMs), 0));
    // The whole file is compared after the child has exited, so a repeated or additional message
    // would fail as well.
    EXPECT_EQ("tolvane: \"/sr 44100\": not understood, skipped; the value goes behind \"=\", as in /sr=44100\n"
              "tolvane: \"--sr=44100\": not understood, skipped; the options begin with one \"/\", as in /sr=44100\n"
              "tolvane: /dt=24: 24-bit blocks carry no frames (8-, 16- and 32-bit ones do): a few bare headers go out, "
              "then nothing, as the sender's ring stays full\n",
              test_files::ReadAll(errors));
    for (const CapturedMessage &message : receiver->received) {
        if (Kind(message) == "B") {
            int32_t bits = 0;
            int32_t channels = 0;
            std::memcpy(&bits, message.bytes.data() + SB_AT_BITS, 4);
            std::memcpy(&channels, message.bytes.data() + SB_AT_CHANNELS, 4);
            EXPECT_EQ(24, bits);
            EXPECT_EQ(1, channels);
            EXPECT_EQ(336u, message.cb_data) << "a 24-bit block carries no frame";
        }
    }
    EXPECT_EQ(std::string::npos, test_files::ReadAll(output).find("skipped")) << "the warnings stay off the window";
}

TEST_F(Program, StreamsBlocksAndShowsItsStatusLines)
{
    const std::string output = test_files::FreshPath("tolvane.out");
    ChildProcess sender({TOLVANE_PATH, "/dt=8"}, output);
    // Until the sender has drawn the fifth block's answer: a close signal
    // while it still waits for that answer ends the call with none.
    ASSERT_TRUE(ServeUntil([&] {
        // The output file is read only once five blocks have come. The space after the 5 keeps a
        // count such as 50 from matching.
        return Blocks() >= 5 && test_files::ReadAll(output).find("TxCount=5 ") != std::string::npos;
    }));
    for (const CapturedMessage &message : receiver->received) {
        if (Kind(message) == "B") {
            int32_t bits = 0;
            std::memcpy(&bits, message.bytes.data() + SB_AT_BITS, 4);
            EXPECT_EQ(8, bits);
            // 336 bytes of header, then one byte for each of 2 channels per frame: a block of
            // 16384 frames has 33104 bytes.
            EXPECT_EQ(336u + 2 * static_cast<uint32_t>(BlockFrames(message)), message.cb_data);
        }
    }
    sender.Signal(SIGINT);
    EXPECT_TRUE(Exited(sender.Wait(kGenerousMs), 0));
    const std::string text = test_files::ReadAll(output);
    EXPECT_NE(std::string::npos, text.find("2 channels [var], 22050 samples/s [var]  \n")) << text;
    // The answer is padded to six digits and the count is followed by spaces; both belong to the
    // fixed layout of the line.
    EXPECT_NE(std::string::npos, text.find("BufSpace=012345  TxCount=5     \n")) << text;
}

TEST_F(Program, WithoutReceiverItSaysSoAndClosesOnSignals)
{
    // The fixture's window has to go before the child starts, or the sender would find it and
    // begin to stream.
    receiver.reset();
    for (int close_signal : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string output = test_files::FreshPath("alone.out");
        ChildProcess sender({TOLVANE_PATH}, output);
        const auto until = Clock::now() + std::chrono::milliseconds(kGenerousMs);
        // With no receiver there are no messages to serve, so plain sleeping is enough. A line
        // break shows that the first status line is complete.
        while (test_files::ReadAll(output).find('\n') == std::string::npos && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ("Can't find window \"TQuenrith\" ! \n", test_files::ReadAll(output));
        sender.Signal(close_signal);
        EXPECT_TRUE(Exited(sender.Wait(kGenerousMs), 0)) << strsignal(close_signal);
    }
}

TEST_F(Program, PKeyPausesAndResumesInATerminal)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    ChildProcess sender({TOLVANE_PATH}, "", slave);
    // The child has its own copy of this end. Were it kept open here, the terminal would not count
    // as closed after the child exits.
    close(slave);
    std::string screen;
    auto read_screen = [&] {
        char bytes[4096];
        pollfd ready{master, POLLIN, 0};
        // The timeout of 0 takes what is already there and never waits. A read that returns
        // nothing or fails means that the other end is gone.
        while (poll(&ready, 1, 0) > 0) {
            const ssize_t got = read(master, bytes, sizeof bytes);
            if (got <= 0) {
                break;
            }
            screen.append(bytes, static_cast<size_t>(got));
        }
    };
    ASSERT_TRUE(ServeUntil([&] { return Blocks() >= 3; }));
    ASSERT_EQ(1, write(master, "p", 1));
    // Blocks already on their way may still arrive after the key, so the count is taken only after
    // a full second without one.
    ASSERT_TRUE(ServeUntilQuiet(1000)) << "blocks went on after P";
    const size_t paused_at = Blocks();
    ServeFor(300);
    EXPECT_EQ(paused_at, Blocks()) << "no block while paused";
    // The lower-case letter paused the sender and the capital resumes it, so both forms of the key
    // are covered.
    ASSERT_EQ(1, write(master, "P", 1));
    EXPECT_TRUE(ServeUntil([&] { return Blocks() > paused_at + 3; })) << "blocks resume after a second P";
    read_screen();
    EXPECT_NE(std::string::npos, screen.find("TxCount=")) << "status lines are drawn on the terminal";
    EXPECT_NE(std::string::npos, screen.find("\x1b[")) << "redrawn in place";
    // Typed as a key on the terminal, unlike the signals the other tests send to the process.
    ASSERT_EQ(1, write(master, "\x03", 1));
    EXPECT_TRUE(Exited(sender.Wait(kGenerousMs), 0)) << "Ctrl-C closes with exit code 0";
    // Closing this end hangs up the terminal, which could itself end the sender, so it waits until
    // the exit code has been checked.
    close(master);
}

}  // namespace
