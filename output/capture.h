// The capture file: every message a receiver took, with its envelope, its
// arrival time and the answer it got, for replaying later (tolvane-probe
// /replay=).
//
//   file      "TVCAP001" (8 bytes), then records, one after the other
//   record    offset  size  field
//             0       4     record bytes, this field included (28 + cbData)
//             4       8     arrival, seconds since 1970 UTC (IEEE double)
//             12      8     dwData (unsigned)
//             20      4     cbData (unsigned, at most 1 MiB)
//             24      4     the answer the receiver gave (signed)
//             28      cbData  the message's bytes
//
// All fields little-endian. A capture opened again is appended to.
#ifndef TOLVANE_OUTPUT_CAPTURE_H
#define TOLVANE_OUTPUT_CAPTURE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/win32.h"

inline constexpr char CAPTURE_FILE_TAG[8] = {'T', 'V', 'C', 'A', 'P', '0', '0', '1'};
inline constexpr size_t CAPTURE_RECORD_HEADER_BYTES = 28;
inline constexpr uint32_t CAPTURE_MOST_MESSAGE_BYTES = 1u << 20;

// One record as read: its message's bytes lie in the reader's buffer and stay
// valid until the next read.
struct CapturedRecord {
    double arrival_s = 0.0;
    uint64_t dw_data = 0;
    int32_t answer = 0;
    uint32_t size = 0;              // cbData
    const uint8_t *bytes = nullptr; // null when size is 0, or when the bytes were passed over
};

struct CaptureWriter {
    HANDLE file = INVALID_HANDLE_VALUE;
    uint64_t whole_bytes = 0;  // the file's size after its last whole record
    int64_t records = 0;       // records this writer added
    bool failed = false;       // a write failed: the file was cut back to its last whole record
};

// Opens (creating, or appending to a capture that is there); false with the
// reason when the file cannot be used. The check of what is there and the
// appending are on one handle (output_file.h).
bool CaptureOpen(CaptureWriter *capture, const std::string &path, std::string *error);
// Adds one record. A write that fails (a full disk, a file size limit) cuts
// the file back to its last whole record and ends the capture: false then and
// for every later record, which is not written.
bool CaptureWrite(CaptureWriter *capture, double arrival_s, const COPYDATASTRUCT &envelope, int32_t answer);
// false when the file could not be closed cleanly.
bool CaptureClose(CaptureWriter *capture);

// Reads a capture one record at a time, holding one message's bytes at most,
// whatever the file's length.
struct CaptureReader {
    std::FILE *file = nullptr;
    std::string path;
    uint8_t *buffer = nullptr;  // CAPTURE_MOST_MESSAGE_BYTES
    uint64_t records = 0;       // read so far
};

// false with the reason when the file cannot be read, is not a capture, or
// there is no memory for one message.
bool CaptureReaderOpen(CaptureReader *reader, const std::string &path, std::string *error);

enum class CaptureNext {
    Record,   // *record holds the next one
    End,      // the file ends after a whole record
    Damaged,  // a record cut short or with a size beyond the bound: the reason in *error
};

// The next record; with `read_bytes` false its message is passed over (read,
// not kept: record->bytes is null).
CaptureNext CaptureReadNext(CaptureReader *reader, bool read_bytes, CapturedRecord *record, std::string *error);
void CaptureReaderClose(CaptureReader *reader);

#endif
