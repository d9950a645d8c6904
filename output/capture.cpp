// Capture files: writing as messages arrive, reading them back for replays.

#include "output/capture.h"

#include <cstring>

#include "output/output_file.h"

namespace {

template <typename Field>
void Put(uint8_t *at, Field value)
{
    std::memcpy(at, &value, sizeof value);  // every target is little-endian, as the file is
}

template <typename Field>
Field Get(const uint8_t *at)
{
    Field value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

bool CaptureOpen(CaptureWriter *capture, const std::string &path, std::string *error)
{
    HANDLE file = OpenOutputFile(path, OutputStart::Kept, error);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool empty = OutputFileSize(file) == 0;
    char tag[sizeof CAPTURE_FILE_TAG];
    if (!empty && !(ReadOutputBytes(file, tag, sizeof tag) && std::memcmp(tag, CAPTURE_FILE_TAG, sizeof tag) == 0)) {
        CloseHandle(file);
        *error = path + " is not a capture file; it is left as it is";
        return false;
    }
    LONG high = 0;
    if (SetFilePointer(file, 0, &high, FILE_END) == INVALID_SET_FILE_POINTER ||
        (empty && !WriteOutputBytes(file, CAPTURE_FILE_TAG, sizeof CAPTURE_FILE_TAG))) {
        CloseHandle(file);
        *error = "cannot write " + path;
        return false;
    }
    capture->file = file;
    return true;
}

void CaptureWrite(CaptureWriter *capture, double arrival_s, const COPYDATASTRUCT &envelope, int32_t answer)
{
    if (capture->file == INVALID_HANDLE_VALUE) {
        return;
    }
    const uint32_t bytes = envelope.lpData != nullptr ? envelope.cbData : 0;
    uint8_t header[CAPTURE_RECORD_HEADER_BYTES];
    Put<uint32_t>(header + 0, static_cast<uint32_t>(CAPTURE_RECORD_HEADER_BYTES + bytes));
    Put<double>(header + 4, arrival_s);
    Put<uint64_t>(header + 12, static_cast<uint64_t>(envelope.dwData));
    Put<uint32_t>(header + 20, bytes);
    Put<int32_t>(header + 24, answer);
    if (WriteOutputBytes(capture->file, header, sizeof header) && bytes > 0) {
        WriteOutputBytes(capture->file, envelope.lpData, bytes);
    }
}

void CaptureClose(CaptureWriter *capture)
{
    if (capture->file != INVALID_HANDLE_VALUE) {
        CloseHandle(capture->file);
        capture->file = INVALID_HANDLE_VALUE;
    }
}

bool CaptureRead(const std::string &path, std::vector<CapturedRecord> *records, std::string *error)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read " + path;
        return false;
    }
    char tag[sizeof CAPTURE_FILE_TAG];
    if (std::fread(tag, 1, sizeof tag, file) != sizeof tag || std::memcmp(tag, CAPTURE_FILE_TAG, sizeof tag) != 0) {
        std::fclose(file);
        *error = path + " is not a capture file";
        return false;
    }
    records->clear();
    for (;;) {
        uint8_t header[CAPTURE_RECORD_HEADER_BYTES];
        const size_t got = std::fread(header, 1, sizeof header, file);
        if (got == 0) {
            break;
        }
        const uint32_t cb_data = Get<uint32_t>(header + 20);
        if (got != sizeof header || cb_data > CAPTURE_MOST_MESSAGE_BYTES ||
            Get<uint32_t>(header + 0) != CAPTURE_RECORD_HEADER_BYTES + cb_data) {
            std::fclose(file);
            *error = path + ": record " + std::to_string(records->size() + 1) + " is damaged";
            return false;
        }
        CapturedRecord record;
        record.arrival_s = Get<double>(header + 4);
        record.dw_data = Get<uint64_t>(header + 12);
        record.answer = Get<int32_t>(header + 24);
        record.bytes.resize(cb_data);
        if (cb_data > 0 && std::fread(record.bytes.data(), 1, cb_data, file) != cb_data) {
            std::fclose(file);
            *error = path + ": record " + std::to_string(records->size() + 1) + " is cut short";
            return false;
        }
        records->push_back(std::move(record));
    }
    std::fclose(file);
    return true;
}
