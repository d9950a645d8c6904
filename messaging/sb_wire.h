/** @file
    The bytes of an audio message: field offsets, header size by message type,
    the type of a message, readers of fields at their offsets, the stream
    description a block header gives and the frames its data part holds.
    Messages come from other processes at any alignment, so every field is
    copied out, after the caller has checked the length, in the target's own
    byte order: every target we build for (x86, x86-64, aarch64) is
    little-endian, as the wire is. */
#ifndef TOLVANE_MESSAGING_SB_WIRE_H
#define TOLVANE_MESSAGING_SB_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "messaging/sb_formats.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Offsets shared by every message type. */
#define SB_AT_MAGIC 0        /**< magic, every type */
#define SB_AT_HEADER_SIZE 4  /**< header_size, every type */
#define SB_AT_MSG_TYPE 8     /**< msg_type, every type */
#define SB_AT_SAMPLE_RATE 16 /**< blocks: sample_rate */
#define SB_AT_QUERY_CODE 16  /**< queries: query_code */
#define SB_AT_BITS 24        /**< blocks: bits_per_sample, a 32-bit word, 16-bit in short blocks */
/* Long and timed blocks: 32-bit words. */
#define SB_AT_CHANNELS 28    /**< long and timed blocks: num_channels */
#define SB_AT_RESERVED_32 32 /**< long and timed blocks: two reserved words */
#define SB_AT_NUM_FRAMES 40  /**< long and timed blocks: num_frames */
#define SB_AT_AUX_WORD 44    /**< long and timed blocks: aux_word */
#define SB_AT_RESERVED_48 48 /**< long and timed blocks: three reserved words */
#define SB_AT_INFO_TEXT 60   /**< long and timed blocks: info_text */
#define SB_AT_TIME_STAMP 144 /**< timed blocks only: time_stamp */
/* Short blocks: 16-bit width and channels. */
#define SB_AT_SHORT_CHANNELS 26   /**< short blocks: num_channels, 16 bits */
#define SB_AT_SHORT_NUM_FRAMES 28 /**< short blocks: num_frames */
#define SB_AT_SHORT_AUX_WORD 32   /**< short blocks: aux_word */

#define SB_TYPE_BYTES 12 /**< bytes before the magic, size and type can be read */

/** The signed 32-bit field at `offset`, at any alignment. */
static inline int32_t sb_s32_at(const uint8_t *bytes, size_t offset)
{
    int32_t value;
    memcpy(&value, bytes + offset, sizeof value);
    return value;
}

/** The unsigned 32-bit field at `offset`, at any alignment. */
static inline uint32_t sb_u32_at(const uint8_t *bytes, size_t offset)
{
    uint32_t value;
    memcpy(&value, bytes + offset, sizeof value);
    return value;
}

/** The unsigned 16-bit field at `offset`, at any alignment. */
static inline uint16_t sb_u16_at(const uint8_t *bytes, size_t offset)
{
    uint16_t value;
    memcpy(&value, bytes + offset, sizeof value);
    return value;
}

/** The 64-bit float field at `offset`, at any alignment. */
static inline double sb_f64_at(const uint8_t *bytes, size_t offset)
{
    double value;
    memcpy(&value, bytes + offset, sizeof value);
    return value;
}

/** Bytes of the header of a message type; -1 for another type. */
static inline int64_t SB_HeaderBytesOf(int32_t msg_type)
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

/** msg_type of a message of `length` bytes with the right magic and a known
    type, 0 for anything else. Its header may still be cut short. */
static inline int32_t SB_MessageTypeOf(const uint8_t *bytes, size_t length)
{
    int32_t type;
    if (bytes == NULL || length < SB_TYPE_BYTES || sb_u32_at(bytes, SB_AT_MAGIC) != SAMPLE_MSG_MAGIC) {
        return 0;
    }
    type = sb_s32_at(bytes, SB_AT_MSG_TYPE);
    return SB_HeaderBytesOf(type) < 0 ? 0 : type;
}

/** The stream description of a block as its own header gives it: types 1 and
   3 their 32-bit words, type 2 its 16-bit width and channel count, widened
   without sign. The message must hold the header of its type. */
typedef struct BlockFields {
    double sample_rate;      /**< frames per second */
    int32_t bits_per_sample; /**< sample width in bits */
    int32_t num_channels;    /**< samples per frame */
} BlockFields;

/** The BlockFields of `message`, a block of `msg_type` whose header it holds. */
static inline BlockFields SB_BlockFieldsOf(const uint8_t *message, int32_t msg_type)
{
    BlockFields block;
    block.sample_rate = sb_f64_at(message, SB_AT_SAMPLE_RATE);
    if (msg_type == MSG_SHORT_BLOCK) {
        block.bits_per_sample = sb_u16_at(message, SB_AT_BITS);
        block.num_channels = sb_u16_at(message, SB_AT_SHORT_CHANNELS);
    } else {
        block.bits_per_sample = sb_s32_at(message, SB_AT_BITS);
        block.num_channels = sb_s32_at(message, SB_AT_CHANNELS);
    }
    return block;
}

/** Bytes of one frame, (bits / 8) * channels with the division truncating, in
   64 bits so that no width or channel count overflows it; below 1 for a
   block that holds no frame. */
static inline int64_t SB_FrameBytes(int32_t bits_per_sample, int32_t num_channels)
{
    int64_t frame_bytes = bits_per_sample / 8;
    frame_bytes *= num_channels;
    return frame_bytes;
}

/** Whole frames in a data part of `data_bytes`, bytes that do not fill a frame
   left over; 0 when a frame has no bytes. */
static inline int64_t SB_FramesIn(int32_t bits_per_sample, int32_t num_channels, int64_t data_bytes)
{
    const int64_t frame_bytes = SB_FrameBytes(bits_per_sample, num_channels);
    return frame_bytes > 0 && data_bytes > 0 ? data_bytes / frame_bytes : 0;
}

#ifdef __cplusplus
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are read in the target's order: the wire's");
static_assert(offsetof(SampleHeader, magic) == SB_AT_MAGIC);
static_assert(offsetof(SampleHeader, msg_type) == SB_AT_MSG_TYPE);
static_assert(offsetof(SampleHeader, sample_rate) == SB_AT_SAMPLE_RATE);
static_assert(offsetof(SampleHeader, bits_per_sample) == SB_AT_BITS);
static_assert(offsetof(SampleHeader, num_channels) == SB_AT_CHANNELS);
static_assert(offsetof(SampleHeader, reserved_32) == SB_AT_RESERVED_32);
static_assert(offsetof(SampleHeader, num_frames) == SB_AT_NUM_FRAMES);
static_assert(offsetof(SampleHeader, aux_word) == SB_AT_AUX_WORD);
static_assert(offsetof(SampleHeader, reserved_48) == SB_AT_RESERVED_48);
static_assert(offsetof(SampleHeader, info_text) == SB_AT_INFO_TEXT);
static_assert(offsetof(SampleHeader, time_stamp) == SB_AT_TIME_STAMP);
static_assert(offsetof(LongBlockHeader, sample_rate) == SB_AT_SAMPLE_RATE);
static_assert(offsetof(LongBlockHeader, bits_per_sample) == SB_AT_BITS);
static_assert(offsetof(LongBlockHeader, num_channels) == SB_AT_CHANNELS);
static_assert(offsetof(LongBlockHeader, reserved_32) == SB_AT_RESERVED_32);
static_assert(offsetof(LongBlockHeader, num_frames) == SB_AT_NUM_FRAMES);
static_assert(offsetof(LongBlockHeader, aux_word) == SB_AT_AUX_WORD);
static_assert(offsetof(LongBlockHeader, reserved_48) == SB_AT_RESERVED_48);
static_assert(offsetof(LongBlockHeader, info_text) == SB_AT_INFO_TEXT);
static_assert(offsetof(ShortBlockHeader, magic) == SB_AT_MAGIC);
static_assert(offsetof(ShortBlockHeader, msg_type) == SB_AT_MSG_TYPE);
static_assert(offsetof(ShortBlockHeader, sample_rate) == SB_AT_SAMPLE_RATE);
static_assert(offsetof(ShortBlockHeader, bits_per_sample) == SB_AT_BITS);
static_assert(offsetof(ShortBlockHeader, num_channels) == SB_AT_SHORT_CHANNELS);
static_assert(offsetof(ShortBlockHeader, num_frames) == SB_AT_SHORT_NUM_FRAMES);
static_assert(offsetof(ShortBlockHeader, aux_word) == SB_AT_SHORT_AUX_WORD);
static_assert(offsetof(QueryMessage, query_code) == SB_AT_QUERY_CODE);
#endif

#endif
