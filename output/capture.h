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
#include <vector>

#include "platform/win32.h"

inline constexpr char CAPTURE_FILE_TAG[8] = {'T', 'V', 'C', 'A', 'P', '0', '0', '1'};
inline constexpr size_t CAPTURE_RECORD_HEADER_BYTES = 28;
inline constexpr uint32_t CAPTURE_MOST_MESSAGE_BYTES = 1u << 20;

struct CapturedRecord {
    double arrival_s = 0.0;
    uint64_t dw_data = 0;
    int32_t answer = 0;
    std::vector<uint8_t> bytes;
};

struct CaptureWriter {
    HANDLE file = INVALID_HANDLE_VALUE;
};

// Opens (creating, or appending to a capture that is there); false with the
// reason when the file cannot be used. The check of what is there and the
// appending are on one handle (output_file.h).
bool CaptureOpen(CaptureWriter *capture, const std::string &path, std::string *error);
void CaptureWrite(CaptureWriter *capture, double arrival_s, const COPYDATASTRUCT &envelope, int32_t answer);
void CaptureClose(CaptureWriter *capture);

// Reads a whole capture; false with the reason at the first thing that is not
// a capture (a record cut short, a size beyond the bound).
bool CaptureRead(const std::string &path, std::vector<CapturedRecord> *records, std::string *error);

#endif
