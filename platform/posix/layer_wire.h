// The frames of the layer's socket protocol between two processes.
//
// A request carries one WM_COPYDATA; the receiving side answers each request
// with one reply before it reads the next, so a connection is strictly
// request, reply, request, reply.
//
//   request                               reply
//   0   u32 magic  "TLW1"                 0  u32 magic  "TLW1"
//   4   u32 kind   1                      4  u32 kind   2
//   8   u64 dwData                        8  i64 result (LRESULT)
//   16  u32 cbData  (<= kLayerMostData)   16
//   20  u16 sender name bytes (<= 107)
//   22  u16 reserved, 0
//   24  sender's socket name, then the cbData bytes
//
// All fields little-endian, read at their offsets after the length is checked.
// Anything else, or a frame beyond the bounds, closes the connection.
#ifndef TOLVANE_PLATFORM_POSIX_LAYER_WIRE_H
#define TOLVANE_PLATFORM_POSIX_LAYER_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace layer {

constexpr uint32_t kWireMagic = 0x31574C54u;  // "TLW1"
constexpr uint32_t kWireRequest = 1;
constexpr uint32_t kWireReply = 2;
constexpr size_t kRequestHeaderBytes = 24;
constexpr size_t kReplyBytes = 16;
constexpr size_t kMostSenderNameBytes = 107;  // a socket file name fits sun_path
// Well above the largest audio message (33104 bytes): 1 MiB of data.
constexpr uint32_t kLayerMostData = 1u << 20;

struct RequestHeader {
    uint64_t dw_data;
    uint32_t cb_data;
    uint16_t sender_name_bytes;
};

enum class FrameState { NeedMore, Complete, Malformed };

// Judges the bytes at the start of a connection's buffer. On Complete, header
// is filled and *frame_bytes is the size of the whole request.
inline FrameState ParseRequest(const uint8_t *bytes, size_t available, RequestHeader *header, size_t *frame_bytes)
{
    auto u32 = [bytes](size_t offset) {
        uint32_t value;
        std::memcpy(&value, bytes + offset, sizeof value);
        return value;
    };
    if (available >= 4 && u32(0) != kWireMagic) {
        return FrameState::Malformed;
    }
    if (available >= 8 && u32(4) != kWireRequest) {
        return FrameState::Malformed;
    }
    if (available < kRequestHeaderBytes) {
        return FrameState::NeedMore;
    }
    RequestHeader parsed{};
    std::memcpy(&parsed.dw_data, bytes + 8, sizeof parsed.dw_data);
    parsed.cb_data = u32(16);
    std::memcpy(&parsed.sender_name_bytes, bytes + 20, sizeof parsed.sender_name_bytes);
    uint16_t reserved;
    std::memcpy(&reserved, bytes + 22, sizeof reserved);
    if (parsed.cb_data > kLayerMostData || parsed.sender_name_bytes > kMostSenderNameBytes || reserved != 0) {
        return FrameState::Malformed;
    }
    const size_t total = kRequestHeaderBytes + parsed.sender_name_bytes + parsed.cb_data;
    if (available < total) {
        return FrameState::NeedMore;
    }
    *header = parsed;
    *frame_bytes = total;
    return FrameState::Complete;
}

// Bytes still missing from the frame that starts the buffer, once its header
// is in and valid; 0 when that is not known or nothing is missing.
inline size_t PendingFrameBytes(const uint8_t *bytes, size_t available)
{
    RequestHeader header{};
    size_t frame_bytes = 0;
    if (available < kRequestHeaderBytes ||
        ParseRequest(bytes, kRequestHeaderBytes, &header, &frame_bytes) == FrameState::Malformed) {
        return 0;
    }
    uint32_t cb_data;
    uint16_t sender_name_bytes;
    std::memcpy(&cb_data, bytes + 16, sizeof cb_data);
    std::memcpy(&sender_name_bytes, bytes + 20, sizeof sender_name_bytes);
    const size_t total = kRequestHeaderBytes + sender_name_bytes + cb_data;
    return total > available ? total - available : 0;
}

inline void EncodeRequestHeader(uint8_t *out, uint64_t dw_data, uint32_t cb_data, uint16_t sender_name_bytes)
{
    const uint16_t reserved = 0;
    std::memcpy(out + 0, &kWireMagic, 4);
    std::memcpy(out + 4, &kWireRequest, 4);
    std::memcpy(out + 8, &dw_data, 8);
    std::memcpy(out + 16, &cb_data, 4);
    std::memcpy(out + 20, &sender_name_bytes, 2);
    std::memcpy(out + 22, &reserved, 2);
}

inline void EncodeReply(uint8_t *out, int64_t result)
{
    std::memcpy(out + 0, &kWireMagic, 4);
    std::memcpy(out + 4, &kWireReply, 4);
    std::memcpy(out + 8, &result, 8);
}

inline bool DecodeReply(const uint8_t *bytes, int64_t *result)
{
    uint32_t magic, kind;
    std::memcpy(&magic, bytes, 4);
    std::memcpy(&kind, bytes + 4, 4);
    if (magic != kWireMagic || kind != kWireReply) {
        return false;
    }
    std::memcpy(result, bytes + 8, 8);
    return true;
}

}  // namespace layer

#endif
