// Output files against what another process may put at their path: a FIFO
// that is swapped for a plain file while the capture is being checked, and
// things that are not regular files; and against writes that fail part way
// (a file size limit, as a full disk does). POSIX only: it needs FIFOs,
// rename over an open path and RLIMIT_FSIZE.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include <thread>

#include "output/capture.h"
#include "output/output_file.h"
#include "receiver/wav.h"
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

// Every file this process writes may grow to `bytes` and no further while it
// lives; a write beyond fails (EFBIG, its signal ignored) as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &before_);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &before_); }

private:
    rlimit before_{};
};

uint32_t U32At(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Writes that fail part way leave each output whole: a capture of whole
// records, a WAV whose header tells the frames it holds, no report cut short.
TEST(OutputFiles, WritesThatFailPartWayLeaveEachOutputWhole)
{
    const size_t record_bytes = CAPTURE_RECORD_HEADER_BYTES + 1000;
    // Where the limit falls: in the capture's tag or the WAV's header, at the
    // end of both, in the second record or frame chunk, at a record's end.
    for (rlim_t limit : {rlim_t{4}, rlim_t{58}, rlim_t{8 + record_bytes + 300}, rlim_t{8 + 2 * record_bytes}}) {
        SCOPED_TRACE(limit);
        const std::string capture_path = test_files::FreshPath("limited.tvcap");
        const std::string wav_path = test_files::FreshPath("limited.wav");
        const std::string report_path = test_files::FreshPath("limited.json");
        const std::vector<uint8_t> message(1000, 0x5A);
        const std::vector<float> frames(2 * 100, 0.25f);
        CaptureWriter capture;
        WavWriter wav;
        bool capture_opened = false;
        bool wav_opened = false;
        bool report_written = true;
        std::string error;
        std::string report_error;
        {
            FileSizeLimit limited(limit);
            capture_opened = CaptureOpen(&capture, capture_path, &error);
            const COPYDATASTRUCT envelope{65, static_cast<DWORD>(message.size()), const_cast<uint8_t *>(message.data())};
            for (int i = 0; capture_opened && i < 100 && CaptureWrite(&capture, 1.0 + i, envelope, i); ++i) {
            }
            EXPECT_FALSE(capture_opened && CaptureWrite(&capture, 999.0, envelope, 0)) << "nothing after the fault";
            EXPECT_TRUE(CaptureClose(&capture));
            wav_opened = WavOpen(&wav, wav_path, 2, 22050.0);
            for (int i = 0; wav_opened && i < 100 && WavAppend(&wav, frames.data(), 100); ++i) {
            }
            EXPECT_TRUE(!wav_opened || wav.failed);
            if (wav_opened) {
                EXPECT_TRUE(WavClose(&wav));
            }
            report_written = WriteOutputFile(report_path, std::string(8000, 'r'), &report_error);
        }
        const std::string captured = test_files::ReadAll(capture_path);
        if (capture_opened) {
            EXPECT_TRUE(capture.failed);
            EXPECT_EQ(8 + static_cast<size_t>(capture.records) * record_bytes, captured.size());
            CaptureReader reader;
            ASSERT_TRUE(CaptureReaderOpen(&reader, capture_path, &error)) << error;
            CapturedRecord record;
            int64_t read = 0;
            while (CaptureReadNext(&reader, true, &record, &error) == CaptureNext::Record) {
                EXPECT_EQ(1000u, record.size);
                ++read;
            }
            EXPECT_EQ(capture.records, read) << error;
            CaptureReaderClose(&reader);
        } else {
            EXPECT_EQ("", captured) << "no part of a tag is left";
        }
        const std::string recorded = test_files::ReadAll(wav_path);
        if (wav_opened) {
            ASSERT_GE(recorded.size(), 58u);
            EXPECT_EQ(recorded.size() - 58, U32At(recorded, 54)) << "the data chunk's size";
            EXPECT_EQ(recorded.size() - 8, U32At(recorded, 4)) << "the RIFF size";
            EXPECT_EQ((recorded.size() - 58) / 8, U32At(recorded, 46)) << "the frame count";
            EXPECT_EQ(0u, (recorded.size() - 58) % 8) << "whole frames";
        } else {
            EXPECT_EQ("", recorded) << "no part of a header is left";
        }
        EXPECT_FALSE(report_written);
        EXPECT_NE(std::string::npos, report_error.find(report_path)) << report_error;
        EXPECT_EQ("", test_files::ReadAll(report_path)) << "no report cut short";
    }
}

}  // namespace
