// SB_MsgDataBytes: the data bytes a message header announces.

#include "messaging/sb_formats.h"

#include "messaging/sb_wire.h"

namespace {

// (bits * channels) / 8 * frames, exactly: the product of width and channel
// count fits 64 bits, and a result beyond 32 bits is no real block.
int32_t sb_formats__announced_bytes(int64_t bits, int64_t channels, int64_t frames)
{
    const int64_t frame_bytes = bits * channels / 8;
    int64_t total = 0;
    if (__builtin_mul_overflow(frame_bytes, frames, &total) || total < INT32_MIN || total > INT32_MAX) {
        return 0;
    }
    return static_cast<int32_t>(total);
}

}  // namespace

extern "C" int32_t SB_MsgDataBytes(const void *message)
{
    if (message == nullptr) {
        return 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(message);
    if (sb_u32_at(bytes, SB_AT_MAGIC) != SAMPLE_MSG_MAGIC) {
        return 0;
    }
    switch (sb_s32_at(bytes, SB_AT_MSG_TYPE)) {
    case MSG_LONG_BLOCK:
    case MSG_TIMED_BLOCK:
        return sb_formats__announced_bytes(sb_s32_at(bytes, SB_AT_BITS), sb_s32_at(bytes, SB_AT_CHANNELS),
                                           sb_s32_at(bytes, SB_AT_NUM_FRAMES));
    case MSG_SHORT_BLOCK:
        return sb_formats__announced_bytes(sb_u16_at(bytes, SB_AT_BITS), sb_u16_at(bytes, SB_AT_SHORT_CHANNELS),
                                           sb_s32_at(bytes, SB_AT_SHORT_NUM_FRAMES));
    default:
        return 0;
    }
}
