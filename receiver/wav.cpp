// WAV, IEEE float format (tag 3): RIFF header, "fmt " (18 bytes), "fact" with
// the frame count, "data". All sizes are 32-bit, so a file stops growing short
// of 4 GiB.

#include "receiver/wav.h"

#include <cmath>
#include <cstring>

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
        std::memcpy(bytes + at, &value, 4);  // little-endian on both targets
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
    const auto rate = static_cast<uint32_t>(std::lround(wav.sample_rate));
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
    wav->file = std::fopen(path.c_str(), "wb");
    wav->channels = channels;
    wav->sample_rate = sample_rate;
    wav->frames = 0;
    if (wav->file == nullptr) {
        return false;
    }
    const HeaderBytes header = Header(*wav);
    return std::fwrite(header.bytes, 1, kHeaderBytes, wav->file) == kHeaderBytes;
}

bool WavAppend(WavWriter *wav, const float *interleaved, int32_t frames)
{
    if (wav->file == nullptr || frames <= 0) {
        return wav->file != nullptr;
    }
    const uint64_t bytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(wav->channels) * 4;
    if ((wav->frames * static_cast<uint64_t>(wav->channels) * 4) + bytes > kMostDataBytes) {
        return false;
    }
    // Little-endian float words: both targets are x86, so the bytes as they are.
    if (std::fwrite(interleaved, 1, bytes, wav->file) != bytes) {
        return false;
    }
    wav->frames += static_cast<uint64_t>(frames);
    return true;
}

bool WavClose(WavWriter *wav)
{
    if (wav->file == nullptr) {
        return false;
    }
    const HeaderBytes header = Header(*wav);
    bool ok = std::fseek(wav->file, 0, SEEK_SET) == 0 &&
              std::fwrite(header.bytes, 1, kHeaderBytes, wav->file) == kHeaderBytes;
    ok = std::fclose(wav->file) == 0 && ok;
    wav->file = nullptr;
    return ok;
}
