// SB_MsgDataBytes on any header: defined for all field values, and equal to
// the exact (bits * channels) / 8 * frames wherever that fits 32 bits.

#include <cstdint>
#include <cstring>
#include <memory>

#include "messaging/sb_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kHeaderRead = 44;  // the fields of every type lie before byte 44
    std::unique_ptr<uint8_t[]> header(new uint8_t[kHeaderRead]());
    std::memcpy(header.get(), data, size < kHeaderRead ? size : kHeaderRead);
    const int32_t result = SB_MsgDataBytes(header.get());

    uint32_t magic;
    int32_t type;
    std::memcpy(&magic, header.get(), 4);
    std::memcpy(&type, header.get() + 8, 4);
    __int128 exact = 0;
    if (magic == SAMPLE_MSG_MAGIC && (type == 1 || type == 3)) {
        int32_t bits, channels, frames;
        std::memcpy(&bits, header.get() + 24, 4);
        std::memcpy(&channels, header.get() + 28, 4);
        std::memcpy(&frames, header.get() + 40, 4);
        exact = static_cast<__int128>(static_cast<__int128>(bits) * channels / 8) * frames;
    } else if (magic == SAMPLE_MSG_MAGIC && type == 2) {
        uint16_t bits, channels;
        int32_t frames;
        std::memcpy(&bits, header.get() + 24, 2);
        std::memcpy(&channels, header.get() + 26, 2);
        std::memcpy(&frames, header.get() + 28, 4);
        exact = static_cast<__int128>(static_cast<__int128>(bits) * channels / 8) * frames;
    }
    const bool fits = exact >= INT32_MIN && exact <= INT32_MAX;
    if (result != (fits ? static_cast<int32_t>(exact) : 0)) {
        __builtin_trap();
    }
    return 0;
}
