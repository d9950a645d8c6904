// A WAV file of 32-bit float samples, written as frames come, its sizes
// completed when it is closed.
#ifndef TOLVANE_RECEIVER_WAV_H
#define TOLVANE_RECEIVER_WAV_H

#include <cstdint>
#include <string>

#include "platform/win32.h"

struct WavWriter {
    HANDLE file = INVALID_HANDLE_VALUE;
    int32_t channels = 0;
    double sample_rate = 0.0;
    uint64_t frames = 0;
    bool failed = false;  // a write failed (a full disk, a file size limit)
};

// Opens through OpenOutputFile (output_file.h): never through a link. When
// its header cannot be written, the file is left empty.
bool WavOpen(WavWriter *wav, const std::string &path, int32_t channels, double sample_rate);
// false once the file is at the format's size limit, or when a write failed
// (then `failed` is set and the file is cut back to its whole frames, so
// that the header WavClose writes tells what it holds).
bool WavAppend(WavWriter *wav, const float *interleaved, int32_t frames);
// Writes the header for the frames held; false when that or the close failed.
bool WavClose(WavWriter *wav);

#endif
