// Audio messages built byte by byte, as any program might send them: the
// probe's checks, and the tests', are made of these.
#ifndef TOLVANE_PROBE_PROBE_MESSAGES_H
#define TOLVANE_PROBE_PROBE_MESSAGES_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/sb_formats.h"

// Turns a description of a message into its raw bytes: a header with fields at fixed offsets, then
// sample data. The block builder takes its header length from the message type and its data length
// from the spec, then copies fields in without checking that they agree, so a test can state a
// header that contradicts its data. Queries are built the same way from a code and a magic alone.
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

inline size_t HeaderBytes(int32_t msg_type)
{
    // Any type other than long or short, unknown ones included, gets the sample header's size,
    // matching the else branch of BuildBlock.
    return msg_type == MSG_LONG_BLOCK ? SB_LONG_HEADER_BYTES
           : msg_type == MSG_SHORT_BLOCK ? SB_SHORT_HEADER_BYTES
                                         : SB_SAMPLE_HEADER_BYTES;
}

inline std::vector<uint8_t> BuildBlock(const BlockSpec &spec)
{
    const size_t header = HeaderBytes(spec.msg_type);
    // 100 frames of 16 bits in 2 channels give 100 * 2 * 2 = 400 bytes. The counts must not be
    // negative, since the casts would turn them into huge sizes.
    const size_t data = static_cast<size_t>(spec.frames) * static_cast<size_t>(spec.bits / 8) *
                            static_cast<size_t>(spec.channels) +
                        spec.extra_bytes;
    std::vector<uint8_t> bytes(header + data, 0);
    auto put = [&bytes](size_t offset, const void *value, size_t size) { std::memcpy(&bytes[offset], value, size); };
    const int32_t header_size = static_cast<int32_t>(header);
    // A stated 0 is kept; only a negative count falls back. With frames 100 and num_frames 500 the
    // header claims 500 over data for 100.
    const int32_t num_frames = spec.num_frames >= 0 ? spec.num_frames : spec.frames;
    put(0, &spec.magic, 4);
    put(4, &header_size, 4);
    put(8, &spec.msg_type, 4);
    put(16, &spec.sample_rate, 8);
    if (spec.msg_type == MSG_SHORT_BLOCK) {
        // The short header holds these two in 16 bits, so larger values lose their upper half here
        // but not in the data size.
        const auto bits = static_cast<uint16_t>(spec.bits);
        const auto channels = static_cast<uint16_t>(spec.channels);
        put(24, &bits, 2);
        put(26, &channels, 2);
        put(28, &num_frames, 4);
        put(32, &spec.aux_word, 4);
    } else {
        put(24, &spec.bits, 4);
        put(28, &spec.channels, 4);
        put(40, &num_frames, 4);
        put(44, &spec.aux_word, 4);
        // Text that fills the field has no terminating zero; shorter text is followed by the zeros
        // of the allocation.
        std::memcpy(&bytes[60], spec.info_text.data(), std::min<size_t>(spec.info_text.size(), SB_TEXT_BYTES));
        if (spec.msg_type == MSG_TIMED_BLOCK) {
            const Extended80 stamp = spec.stamp;
            put(144, stamp.bytes, 10);
        }
    }
    for (size_t i = header; i < bytes.size(); ++i) {
        // Counting from the header's end keeps the pattern the same for every type: 3, 10, 17, and
        // at i = 37 the sum 262 wraps to 6.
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
    std::memcpy(&bytes[0], &magic, 4);
    std::memcpy(&bytes[4], &header_size, 4);
    std::memcpy(&bytes[8], &type, 4);
    std::memcpy(&bytes[16], &code, 4);
    return bytes;
}

#endif
