// Fields of a message's bytes at their offsets (C++ only). Messages come from
// other processes at any alignment: each field is copied out, little-endian
// (both targets are x86), after the caller has checked the length.
#ifndef TOLVANE_MESSAGING_SB_BYTES_H
#define TOLVANE_MESSAGING_SB_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "messaging/sb_formats.h"

template <typename Field>
Field sb_field_at(const uint8_t *bytes, size_t offset)
{
    Field value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

inline int32_t sb_s32_at(const uint8_t *bytes, size_t offset)
{
    return sb_field_at<int32_t>(bytes, offset);
}

inline uint32_t sb_u32_at(const uint8_t *bytes, size_t offset)
{
    return sb_field_at<uint32_t>(bytes, offset);
}

inline uint16_t sb_u16_at(const uint8_t *bytes, size_t offset)
{
    return sb_field_at<uint16_t>(bytes, offset);
}

inline double sb_f64_at(const uint8_t *bytes, size_t offset)
{
    return sb_field_at<double>(bytes, offset);
}

// Bytes of the header of a message type; -1 for another type.
inline int64_t sb_header_bytes_of(int32_t msg_type)
{
    switch (msg_type) {
    case MSG_LONG_BLOCK:
        return SB_LONG_HEADER_BYTES;
    case MSG_SHORT_BLOCK:
        return SB_SHORT_HEADER_BYTES;
    case MSG_TIMED_BLOCK:
        return SB_SAMPLE_HEADER_BYTES;
    case MSG_QUERY:
        return SB_QUERY_BYTES;
    default:
        return -1;
    }
}

#endif
