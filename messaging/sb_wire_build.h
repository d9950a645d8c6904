// Audio messages built byte by byte, as any program might send them, true or
// lying (C++ only): the probe's checks and the tests are made of these.
#ifndef TOLVANE_MESSAGING_SB_WIRE_BUILD_H
#define TOLVANE_MESSAGING_SB_WIRE_BUILD_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/sb_wire.h"

struct BlockSpec {
    int32_t msg_type = MSG_TIMED_BLOCK;
    uint32_t magic = SAMPLE_MSG_MAGIC;
    double sample_rate = 22050.0;
    int32_t bits = 16;
    int32_t channels = 2;
    int32_t num_frames = -1;  // -1: the frames carried
    int32_t aux_word = 0;
    Extended80 stamp{};
    std::string info_text;
    int32_t frames = 0;        // frames of data behind the header
    size_t extra_bytes = 0;    // bytes behind the frames
    uint8_t fill = 0;          // every data byte, unless pattern
    bool pattern = false;      // data byte i = i * 7 + 3
};

inline void sb_put_at(std::vector<uint8_t> &bytes, size_t offset, const void *value, size_t size)
{
    std::memcpy(&bytes[offset], value, size);
}

inline std::vector<uint8_t> BuildBlock(const BlockSpec &spec)
{
    const int64_t known = SB_HeaderBytesOf(spec.msg_type);
    // A block of an unknown type is built as a timed block with that type.
    const size_t header = known > 0 && spec.msg_type != MSG_QUERY ? static_cast<size_t>(known) : SB_SAMPLE_HEADER_BYTES;
    const size_t data = static_cast<size_t>(spec.frames) * static_cast<size_t>(spec.bits / 8) *
                            static_cast<size_t>(spec.channels) +
                        spec.extra_bytes;
    std::vector<uint8_t> bytes(header + data, 0);
    const int32_t header_size = static_cast<int32_t>(header);
    const int32_t num_frames = spec.num_frames >= 0 ? spec.num_frames : spec.frames;
    sb_put_at(bytes, SB_AT_MAGIC, &spec.magic, 4);
    sb_put_at(bytes, SB_AT_HEADER_SIZE, &header_size, 4);
    sb_put_at(bytes, SB_AT_MSG_TYPE, &spec.msg_type, 4);
    sb_put_at(bytes, SB_AT_SAMPLE_RATE, &spec.sample_rate, 8);
    if (spec.msg_type == MSG_SHORT_BLOCK) {
        const auto bits = static_cast<uint16_t>(spec.bits);
        const auto channels = static_cast<uint16_t>(spec.channels);
        sb_put_at(bytes, SB_AT_BITS, &bits, 2);
        sb_put_at(bytes, SB_AT_SHORT_CHANNELS, &channels, 2);
        sb_put_at(bytes, SB_AT_SHORT_NUM_FRAMES, &num_frames, 4);
        sb_put_at(bytes, SB_AT_SHORT_AUX_WORD, &spec.aux_word, 4);
    } else {
        sb_put_at(bytes, SB_AT_BITS, &spec.bits, 4);
        sb_put_at(bytes, SB_AT_CHANNELS, &spec.channels, 4);
        sb_put_at(bytes, SB_AT_NUM_FRAMES, &num_frames, 4);
        sb_put_at(bytes, SB_AT_AUX_WORD, &spec.aux_word, 4);
        std::memcpy(&bytes[SB_AT_INFO_TEXT], spec.info_text.data(), std::min<size_t>(spec.info_text.size(), SB_TEXT_BYTES));
        if (spec.msg_type == MSG_TIMED_BLOCK) {
            sb_put_at(bytes, SB_AT_TIME_STAMP, spec.stamp.bytes, EXTENDED80_BYTES);
        }
    }
    for (size_t i = header; i < bytes.size(); ++i) {
        bytes[i] = spec.pattern ? static_cast<uint8_t>((i - header) * 7 + 3) : spec.fill;
    }
    return bytes;
}

inline std::vector<uint8_t> BuildQuery(int32_t code, uint32_t magic = SAMPLE_MSG_MAGIC)
{
    // The sending half composes real queries (SB_Query); this one may lie.
    std::vector<uint8_t> bytes(SB_QUERY_BYTES, 0);
    const int32_t header_size = SB_QUERY_BYTES;
    const int32_t type = MSG_QUERY;
    sb_put_at(bytes, SB_AT_MAGIC, &magic, 4);
    sb_put_at(bytes, SB_AT_HEADER_SIZE, &header_size, 4);
    sb_put_at(bytes, SB_AT_MSG_TYPE, &type, 4);
    sb_put_at(bytes, SB_AT_QUERY_CODE, &code, 4);
    return bytes;
}

#endif
