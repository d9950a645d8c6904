// Output files against what another process may put at their path: a FIFO
// that is swapped for a plain file while the capture is being checked, and
// things that are not regular files. POSIX only: it needs FIFOs and rename
// over an open path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "output/capture.h"
#include "output/output_file.h"
#include "tests/support/test_files.h"

namespace {

void WriteText(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// The capture's tag arrives through a FIFO, and before it does the FIFO is
// replaced by a file that is not a capture. Whatever the check saw, the
// records must not land in that file.
TEST(OutputFiles, ACaptureSwappedDuringItsCheckGetsNoRecords)
{
    const std::string path = test_files::FreshPath("swapped.tvcap");
    const std::string plain = path + ".plain";
    const std::string plain_text = "notes of someone else\n";
    WriteText(plain, plain_text);
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));

    std::atomic<bool> opened_done{false};
    bool opened = false;
    std::thread opener([&] {
        CaptureWriter capture;
        std::string error;
        opened = CaptureOpen(&capture, path, &error);
        if (opened) {
            const char bytes[] = "a message";
            COPYDATASTRUCT envelope{1, sizeof bytes, const_cast<char *>(bytes)};
            CaptureWrite(&capture, 1.0, envelope, 1);
            CaptureClose(&capture);
        }
        opened_done = true;
    });
    // Meet the opener at the FIFO (a writer's open succeeds once a reader is
    // there), swap the path, then hand over the tag.
    int writer = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!opened_done && writer < 0 && std::chrono::steady_clock::now() < until) {
        writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (writer >= 0) {
        ASSERT_EQ(0, rename(plain.c_str(), path.c_str()));
        // A refusing open may have let go of the FIFO already: no reader,
        // and the write fails (EPIPE, its signal ignored).
        signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] const ssize_t handed = write(writer, CAPTURE_FILE_TAG, 8);
        close(writer);
    }
    opener.join();
    const std::string now_there = test_files::ReadAll(test_files::Exists(plain) ? plain : path);
    EXPECT_EQ(plain_text, now_there) << (opened ? "the capture was opened" : "the capture was refused");
}

// What is not a regular file is refused, and left as it was; a new file in a
// folder of the user's choosing is made.
TEST(OutputFiles, OnlyRegularFilesAreOpened)
{
    const std::string folder = test_files::FreshPath("folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string fifo = test_files::FreshPath("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const std::string &path : {folder, fifo, std::string("/dev/null")}) {
        for (OutputStart start : {OutputStart::Empty, OutputStart::Kept}) {
            std::string error;
            const HANDLE file = OpenOutputFile(path, start, &error);
            EXPECT_EQ(INVALID_HANDLE_VALUE, file) << path;
            if (file != INVALID_HANDLE_VALUE) {
                CloseHandle(file);
            }
            EXPECT_FALSE(error.empty()) << path;
        }
        std::string error;
        EXPECT_FALSE(OutputPathUsable(path, &error)) << path;
        EXPECT_NE(std::string::npos, error.find("is not a regular file")) << error;
    }
    struct stat status {};
    EXPECT_EQ(0, stat(fifo.c_str(), &status));
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    const std::string nested = folder + "/report.json";
    std::string error;
    EXPECT_TRUE(OutputPathUsable(nested, &error));
    ASSERT_TRUE(WriteOutputFile(nested, "{}\n", &error)) << error;
    ASSERT_TRUE(WriteOutputFile(nested, "{\"shorter\"}", &error)) << error;
    EXPECT_EQ("{\"shorter\"}", test_files::ReadAll(nested));
}

}  // namespace
