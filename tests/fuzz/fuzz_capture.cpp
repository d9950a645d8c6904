// The capture reader on any file: a capture may come from anywhere. Whatever
// its bytes, the reader gives exactly the whole records a plain walk over
// the bytes finds, in order, and then says the file ends or is damaged;
// it holds one message at a time and reads nothing beyond the file.
// Input: the file's bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "output/capture.h"

namespace {

void Expect(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

uint32_t U32(const uint8_t *at)
{
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Where each input is written for the reader: in a folder of this run's own,
// removed at exit with the file.
std::string InputPath()
{
    static char folder[] = "/tmp/tvfc.XXXXXX";
    Expect(mkdtemp(folder) != nullptr);
    std::atexit([] {
        std::remove((std::string(folder) + "/input.tvcap").c_str());
        rmdir(folder);
    });
    return std::string(folder) + "/input.tvcap";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = InputPath();
    std::FILE *file = std::fopen(path.c_str(), "wb");
    Expect(file != nullptr);
    Expect(std::fwrite(data, 1, size, file) == size);
    std::fclose(file);

    CaptureReader reader;
    std::string error;
    const bool tagged = size >= sizeof CAPTURE_FILE_TAG && std::memcmp(data, CAPTURE_FILE_TAG, 8) == 0;
    const bool opened = CaptureReaderOpen(&reader, path, &error);
    Expect(opened == tagged);
    if (!opened) {
        Expect(!error.empty());
        return 0;
    }
    size_t at = sizeof CAPTURE_FILE_TAG;
    CapturedRecord record;
    for (uint64_t n = 0;; ++n) {
        // What a plain walk finds next.
        const bool header_there = size - at >= CAPTURE_RECORD_HEADER_BYTES;
        const uint32_t cb_data = header_there ? U32(data + at + 20) : 0;
        const bool whole = header_there && cb_data <= CAPTURE_MOST_MESSAGE_BYTES &&
                           U32(data + at) == CAPTURE_RECORD_HEADER_BYTES + cb_data &&
                           size - at - CAPTURE_RECORD_HEADER_BYTES >= cb_data;
        const CaptureNext next = CaptureReadNext(&reader, n % 2 == 0, &record, &error);
        if (at == size) {
            Expect(next == CaptureNext::End);
            break;
        }
        if (!whole) {
            Expect(next == CaptureNext::Damaged && !error.empty());
            break;
        }
        Expect(next == CaptureNext::Record && record.size == cb_data && reader.records == n + 1);
        Expect(std::memcmp(&record.arrival_s, data + at + 4, 8) == 0 && std::memcmp(&record.dw_data, data + at + 12, 8) == 0 &&
               std::memcmp(&record.answer, data + at + 24, 4) == 0);
        if (n % 2 == 0 && cb_data > 0) {
            Expect(record.bytes != nullptr && std::memcmp(record.bytes, data + at + CAPTURE_RECORD_HEADER_BYTES, cb_data) == 0);
        } else {
            Expect(record.bytes == nullptr);
        }
        at += CAPTURE_RECORD_HEADER_BYTES + cb_data;
    }
    CaptureReaderClose(&reader);
    return 0;
}
