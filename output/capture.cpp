// Capture files: writing as messages arrive, reading them back for replays.

#include "output/capture.h"

#include <cstdlib>
#include <cstring>

#include "output/output_file.h"

namespace {

// Appends messages to a capture file and reads them back one record at a time. CaptureOpen leaves
// the handle at the end of a file that begins with the tag; CaptureWrite packs the header through
// Put, writes it and then the message, and moves whole_bytes on only when both are out, so that a
// failed write can be cut back to that size. CaptureReadNext fetches the fields through Get at the
// same offsets, so the two must change together. It needs a successful CaptureReaderOpen first,
// which supplies the one buffer the records share.
template <typename Field>
void Put(uint8_t *at, Field value)
{
    std::memcpy(at, &value, sizeof value);  // every target is little-endian, as the file is
}

// Copies rather than casts the pointer: a field in the byte array, such as the double at offset 4,
// need not be aligned for its type.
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
    // The handle starts at offset 0. A file of 1 to 7 bytes fails in the read and is refused just
    // as one with another tag is.
    if (!empty && !(ReadOutputBytes(file, tag, sizeof tag) && std::memcmp(tag, CAPTURE_FILE_TAG, sizeof tag) == 0)) {
        CloseHandle(file);
        *error = path + " is not a capture file; it is left as it is";
        return false;
    }
    // The tag check left the pointer at 8; without this move the first new record would overwrite
    // the oldest.
    LONG high = 0;
    if (SetFilePointer(file, 0, &high, FILE_END) == INVALID_SET_FILE_POINTER ||
        (empty && !WriteOutputBytes(file, CAPTURE_FILE_TAG, sizeof CAPTURE_FILE_TAG))) {
        if (empty) {
            CutOutputFile(file, 0);  // no part of a tag, which would make it no capture
        }
        CloseHandle(file);
        *error = "cannot write " + path;
        return false;
    }
    *capture = CaptureWriter{};
    capture->file = file;
    capture->whole_bytes = OutputFileSize(file);
    return true;
}

bool CaptureWrite(CaptureWriter *capture, double arrival_s, const COPYDATASTRUCT &envelope, int32_t answer)
{
    if (capture->file == INVALID_HANDLE_VALUE || capture->failed) {
        return false;
    }
    // An envelope without data counts as 0 bytes whatever its cbData says, so the record is then
    // 28 bytes and its sizes agree.
    const uint32_t bytes = envelope.lpData != nullptr ? envelope.cbData : 0;
    uint8_t header[CAPTURE_RECORD_HEADER_BYTES];
    Put<uint32_t>(header + 0, static_cast<uint32_t>(CAPTURE_RECORD_HEADER_BYTES + bytes));
    Put<double>(header + 4, arrival_s);
    Put<uint64_t>(header + 12, static_cast<uint64_t>(envelope.dwData));
    Put<uint32_t>(header + 20, bytes);
    Put<int32_t>(header + 24, answer);
    if (!WriteOutputBytes(capture->file, header, sizeof header) ||
        (bytes > 0 && !WriteOutputBytes(capture->file, envelope.lpData, bytes))) {
        capture->failed = true;
        CutOutputFile(capture->file, capture->whole_bytes);
        return false;
    }
    capture->whole_bytes += CAPTURE_RECORD_HEADER_BYTES + bytes;
    ++capture->records;
    return true;
}

bool CaptureClose(CaptureWriter *capture)
{
    if (capture->file == INVALID_HANDLE_VALUE) {
        return true;
    }
    const bool closed = CloseHandle(capture->file) != 0;
    capture->file = INVALID_HANDLE_VALUE;
    return closed;
}

bool CaptureReaderOpen(CaptureReader *reader, const std::string &path, std::string *error)
{
    *reader = CaptureReader{};
    reader->path = path;
    reader->file = std::fopen(path.c_str(), "rb");
    if (reader->file == nullptr) {
        *error = "cannot read " + path;
        return false;
    }
    char tag[sizeof CAPTURE_FILE_TAG];
    if (std::fread(tag, 1, sizeof tag, reader->file) != sizeof tag ||
        std::memcmp(tag, CAPTURE_FILE_TAG, sizeof tag) != 0) {
        CaptureReaderClose(reader);
        *error = path + " is not a capture file";
        return false;
    }
    reader->buffer = static_cast<uint8_t *>(std::malloc(CAPTURE_MOST_MESSAGE_BYTES));
    if (reader->buffer == nullptr) {
        CaptureReaderClose(reader);
        *error = "no memory to read " + path;
        return false;
    }
    return true;
}

CaptureNext CaptureReadNext(CaptureReader *reader, bool read_bytes, CapturedRecord *record, std::string *error)
{
    uint8_t header[CAPTURE_RECORD_HEADER_BYTES];
    const size_t got = std::fread(header, 1, sizeof header, reader->file);
    // Zero bytes at the end of the file are a clean end; 1 to 27 bytes go on to be reported as a
    // record cut short.
    if (got == 0 && std::feof(reader->file) != 0) {
        return CaptureNext::End;
    }
    // The record's name only for an error: most records have none.
    const auto damaged = [reader, error](const char *what) {
        *error = reader->path + ": record " + std::to_string(reader->records + 1) + what;
        return CaptureNext::Damaged;
    };
    const auto read_short = [reader, &damaged] {
        return damaged(std::ferror(reader->file) != 0 ? " could not be read" : " is cut short");
    };
    if (got != sizeof header) {
        return read_short();
    }
    const uint32_t cb_data = Get<uint32_t>(header + 20);
    // The bound keeps the read below inside the buffer. A 5-byte message must carry 33 in the
    // first field, or the record is damaged.
    if (cb_data > CAPTURE_MOST_MESSAGE_BYTES || Get<uint32_t>(header + 0) != CAPTURE_RECORD_HEADER_BYTES + cb_data) {
        return damaged(" is damaged");
    }
    // Read even when the caller wants no bytes: this brings the stream to the next header and
    // still finds a message cut short.
    if (cb_data > 0 && std::fread(reader->buffer, 1, cb_data, reader->file) != cb_data) {
        return read_short();
    }
    // *record changes only once the whole record is in, so an end or a damaged record leaves it as
    // it was.
    record->arrival_s = Get<double>(header + 4);
    record->dw_data = Get<uint64_t>(header + 12);
    record->answer = Get<int32_t>(header + 24);
    record->size = cb_data;
    record->bytes = read_bytes && cb_data > 0 ? reader->buffer : nullptr;
    ++reader->records;
    return CaptureNext::Record;
}

void CaptureReaderClose(CaptureReader *reader)
{
    if (reader->file != nullptr) {
        std::fclose(reader->file);
        reader->file = nullptr;
    }
    std::free(reader->buffer);
    reader->buffer = nullptr;
}
