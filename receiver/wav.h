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
};

// Opens through OpenOutputFile (output_file.h): never through a link.
bool WavOpen(WavWriter *wav, const std::string &path, int32_t channels, double sample_rate);
// false once the file is at the format's size limit or a write failed.
bool WavAppend(WavWriter *wav, const float *interleaved, int32_t frames);
bool WavClose(WavWriter *wav);

#endif
