// WAV, IEEE float format (tag 3): RIFF header, "fmt " (18 bytes), "fact" with
// the frame count, "data". All sizes are 32-bit, so a file stops growing short
// of 4 GiB.

#include "receiver/wav.h"

#include <cmath>
#include <cstring>

#include "output/output_file.h"

namespace {

constexpr uint32_t kHeaderBytes = 12 + 8 + 18 + 8 + 4 + 8;
constexpr uint64_t kMostDataBytes = 0xFFFFFFFFull - kHeaderBytes;

// The 58 header bytes, at their offsets.
struct HeaderBytes {
    uint8_t bytes[kHeaderBytes] = {};
    size_t at = 0;
    void Tag(const char *tag)
    {
        std::memcpy(bytes + at, tag, 4);
        at += 4;
    }
    void U32(uint32_t value)
    {
        std::memcpy(bytes + at, &value, 4);  // every target is little-endian, as WAV is
        at += 4;
    }
    void U16(uint16_t value)
    {
        std::memcpy(bytes + at, &value, 2);
        at += 2;
    }
};

HeaderBytes Header(const WavWriter &wav)
{
    const uint64_t data_bytes = wav.frames * static_cast<uint64_t>(wav.channels) * 4;
    // The field holds whole rates; one it cannot hold is written as 0.
    const double rounded = std::nearbyint(wav.sample_rate);
    const uint32_t rate = rounded >= 0.0 && rounded <= 4294967295.0 ? static_cast<uint32_t>(rounded) : 0;
    HeaderBytes out;
    out.Tag("RIFF");
    out.U32(static_cast<uint32_t>(kHeaderBytes - 8 + data_bytes));
    out.Tag("WAVE");
    out.Tag("fmt ");
    out.U32(18);
    out.U16(3);  // IEEE float
    out.U16(static_cast<uint16_t>(wav.channels));
    out.U32(rate);
    out.U32(rate * static_cast<uint32_t>(wav.channels) * 4);
    out.U16(static_cast<uint16_t>(wav.channels * 4));
    out.U16(32);
    out.U16(0);
    out.Tag("fact");
    out.U32(4);
    out.U32(static_cast<uint32_t>(wav.frames));
    out.Tag("data");
    out.U32(static_cast<uint32_t>(data_bytes));
    return out;
}

}  // namespace

bool WavOpen(WavWriter *wav, const std::string &path, int32_t channels, double sample_rate)
{
    std::string error;
    wav->file = OpenOutputFile(path, OutputStart::Empty, &error);
    wav->channels = channels;
    wav->sample_rate = sample_rate;
    wav->frames = 0;
    wav->failed = false;
    if (wav->file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const HeaderBytes header = Header(*wav);
    if (!WriteOutputBytes(wav->file, header.bytes, kHeaderBytes)) {
        wav->failed = true;
        CutOutputFile(wav->file, 0);
        CloseHandle(wav->file);
        wav->file = INVALID_HANDLE_VALUE;
        return false;
    }
    return true;
}

bool WavAppend(WavWriter *wav, const float *interleaved, int32_t frames)
{
    if (wav->file == INVALID_HANDLE_VALUE || frames <= 0) {
        return wav->file != INVALID_HANDLE_VALUE;
    }
    const uint64_t bytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(wav->channels) * 4;
    if ((wav->frames * static_cast<uint64_t>(wav->channels) * 4) + bytes > kMostDataBytes) {
        return false;
    }
    // Little-endian float words: every target is little-endian, so the bytes as they are.
    if (!WriteOutputBytes(wav->file, interleaved, static_cast<size_t>(bytes))) {
        wav->failed = true;
        CutOutputFile(wav->file, kHeaderBytes + wav->frames * static_cast<uint64_t>(wav->channels) * 4);
        return false;
    }
    wav->frames += static_cast<uint64_t>(frames);
    return true;
}

bool WavClose(WavWriter *wav)
{
    if (wav->file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const HeaderBytes header = Header(*wav);
    bool ok = SetFilePointer(wav->file, 0, nullptr, FILE_BEGIN) == 0 &&
              WriteOutputBytes(wav->file, header.bytes, kHeaderBytes);
    ok = CloseHandle(wav->file) != 0 && ok;
    wav->file = INVALID_HANDLE_VALUE;
    return ok;
}
