/** @file
    The bytes of an audio message: field offsets, header size by message type,
    the type of a message, and readers of fields at their offsets. Messages come
    from other processes at any alignment, so every field is copied out,
    little-endian (both targets are x86), after the caller has checked the
    length. */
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
#define SB_AT_NUM_FRAMES 40  /**< long and timed blocks: num_frames */
#define SB_AT_AUX_WORD 44    /**< long and timed blocks: aux_word */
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

#ifdef __cplusplus
}

static_assert(offsetof(SampleHeader, magic) == SB_AT_MAGIC);
static_assert(offsetof(SampleHeader, msg_type) == SB_AT_MSG_TYPE);
static_assert(offsetof(SampleHeader, sample_rate) == SB_AT_SAMPLE_RATE);
static_assert(offsetof(SampleHeader, bits_per_sample) == SB_AT_BITS);
static_assert(offsetof(SampleHeader, num_channels) == SB_AT_CHANNELS);
static_assert(offsetof(SampleHeader, num_frames) == SB_AT_NUM_FRAMES);
static_assert(offsetof(SampleHeader, aux_word) == SB_AT_AUX_WORD);
static_assert(offsetof(SampleHeader, info_text) == SB_AT_INFO_TEXT);
static_assert(offsetof(SampleHeader, time_stamp) == SB_AT_TIME_STAMP);
static_assert(offsetof(LongBlockHeader, num_frames) == SB_AT_NUM_FRAMES);
static_assert(offsetof(LongBlockHeader, info_text) == SB_AT_INFO_TEXT);
static_assert(offsetof(ShortBlockHeader, num_channels) == SB_AT_SHORT_CHANNELS);
static_assert(offsetof(ShortBlockHeader, num_frames) == SB_AT_SHORT_NUM_FRAMES);
static_assert(offsetof(ShortBlockHeader, aux_word) == SB_AT_SHORT_AUX_WORD);
static_assert(offsetof(QueryMessage, query_code) == SB_AT_QUERY_CODE);
#endif

#endif
