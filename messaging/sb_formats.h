/**
 * @file
 * Audio message formats.
 *
 * An audio message is one contiguous block of bytes: a fixed header and, for
 * the three block types, whole frames of samples directly behind it. It travels
 * as the payload of one WM_COPYDATA message (dwData = COPYDATA_AUDIO_ID,
 * cbData = header and data bytes together, lpData = the first byte), and the
 * receiver's answer is the LRESULT of that call, read as a signed 32-bit value.
 *
 * All layouts are packed little-endian records whose every field lies at the
 * offset its comment gives; the assertions at the end of this header pin them
 * in every translation unit, C and C++, on every build.
 * Reserved bytes are zero in every message this system writes; readers do not
 * interpret them. A text field is 80 bytes: a shorter text is zero-filled, a
 * longer one fills the field with its first 80 characters and no terminator.
 *
 *     msg_type  header            bytes  data part
 *     1         LongBlockHeader     144  yes
 *     2         ShortBlockHeader     40  yes
 *     3         SampleHeader        336  yes (time-stamped; what the sender writes)
 *     4         QueryMessage        120  no
 *
 * Samples in the data part: 8 bits unsigned (128 is silence), 16 bits signed
 * (full scale +-32767), 32 bits IEEE single float (+-1.0), passed bit for bit.
 * A receiver counts frames as (cbData - header size) / ((bits / 8) * channels)
 * and ignores bytes that do not fill a frame; it trusts no count in the header.
 */
#ifndef TOLVANE_MESSAGING_SB_FORMATS_H
#define TOLVANE_MESSAGING_SB_FORMATS_H

#include <stddef.h>
#include <stdint.h>

#include "utils/extended80.h"
#include "utils/layout_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SAMPLE_MSG_MAGIC 0x80008000u /**< the first field of every audio message */
#define COPYDATA_AUDIO_ID 65         /**< dwData of the WM_COPYDATA that carries one */

/** The window class of the receiving application: the sender finds the
    receiver's window by this name on every tick. */
#define RECEIVER_CLASS_NAME "TQuenrith"

#define MSG_LONG_BLOCK 1  /**< msg_type of a LongBlockHeader block */
#define MSG_SHORT_BLOCK 2 /**< msg_type of a ShortBlockHeader block */
#define MSG_TIMED_BLOCK 3 /**< msg_type of a SampleHeader block: time-stamped, what the sender writes */
#define MSG_QUERY 4       /**< msg_type of a QueryMessage */

/* Code 3 and every code outside 0 to 5 are answered 0. */
#define QUERY_PRESENCE 0     /**< answer: 1 */
#define QUERY_CHANNELS 1     /**< answer: the receiving buffer's num_channels */
#define QUERY_SAMPLE_RATE 2  /**< answer: sample_rate + 0.5, truncated */
#define QUERY_FREE_SPACE 4   /**< answer: frames the receiving ring can still take */
#define QUERY_FILL_LEVEL 5   /**< answer: frames waiting in the receiving ring */

#define SB_TEXT_BYTES 80           /**< a text field: shorter texts zero-filled, longer ones cut, unterminated */
#define SB_SAMPLE_HEADER_BYTES 336 /**< bytes of a SampleHeader (type 3) */
#define SB_LONG_HEADER_BYTES 144   /**< bytes of a LongBlockHeader (type 1) */
#define SB_SHORT_HEADER_BYTES 40   /**< bytes of a ShortBlockHeader (type 2) */
#define SB_QUERY_BYTES 120         /**< bytes of a QueryMessage (type 4) */

/** Type 3, and the head of every SampleBuffer. */
typedef struct SampleHeader {
    uint32_t magic;                  /**<   0  SAMPLE_MSG_MAGIC */
    int32_t header_size;             /**<   4  336; never read by receivers */
    int32_t msg_type;                /**<   8  MSG_TIMED_BLOCK */
    uint8_t reserved_12[4];          /**<  12  reserved */
    double sample_rate;              /**<  16  frames per second */
    int32_t bits_per_sample;         /**<  24  8, 16 or 32 */
    int32_t num_channels;            /**<  28  samples per frame */
    int32_t reserved_32[2];          /**<  32  carried over from type-1 headers */
    int32_t num_frames;              /**<  40  frames in the data part (not trusted) */
    int32_t aux_word;                /**<  44  carried, never interpreted */
    int32_t reserved_48[3];          /**<  48  carried over from type-1 headers */
    char info_text[SB_TEXT_BYTES];   /**<  60  taken over from type-1 headers only */
    uint8_t reserved_140[4];         /**< 140  reserved */
    Extended80 time_stamp;           /**< 144  seconds since 1970 UTC: the sender's time after the tick's frames */
    uint8_t reserved_154[182];       /**< 154  reserved */
} SampleHeader;                      /* 336 */

/** Type 1: bytes 0 to 139 as in SampleHeader; no time stamp. */
typedef struct LongBlockHeader {
    uint32_t magic;                  /**<   0  SAMPLE_MSG_MAGIC */
    int32_t header_size;             /**<   4  144 */
    int32_t msg_type;                /**<   8  MSG_LONG_BLOCK */
    uint8_t reserved_12[4];          /**<  12  reserved */
    double sample_rate;              /**<  16  frames per second */
    int32_t bits_per_sample;         /**<  24  8, 16 or 32 */
    int32_t num_channels;            /**<  28  samples per frame */
    int32_t reserved_32[2];          /**<  32  reserved, carried over into SampleHeader */
    int32_t num_frames;              /**<  40  frames in the data part (not trusted) */
    int32_t aux_word;                /**<  44  carried, never interpreted */
    int32_t reserved_48[3];          /**<  48  reserved, carried over into SampleHeader */
    char info_text[SB_TEXT_BYTES];   /**<  60  a text, taken over into SampleHeader */
    uint8_t reserved_140[4];         /**< 140  reserved */
} LongBlockHeader;                   /* 144 */

/** Type 2: the short form, 16-bit width and channel count. */
typedef struct ShortBlockHeader {
    uint32_t magic;                  /**<   0  SAMPLE_MSG_MAGIC */
    int32_t header_size;             /**<   4  40 */
    int32_t msg_type;                /**<   8  MSG_SHORT_BLOCK */
    uint8_t reserved_12[4];          /**<  12  reserved */
    double sample_rate;              /**<  16  frames per second */
    uint16_t bits_per_sample;        /**<  24  widened without sign */
    uint16_t num_channels;           /**<  26  widened without sign */
    int32_t num_frames;              /**<  28  frames in the data part (not trusted) */
    int32_t aux_word;                /**<  32  carried, never interpreted */
    uint8_t reserved_36[4];          /**<  36  reserved */
} ShortBlockHeader;                  /*  40 */

/** Type 4: a question; the answer is the call's result. */
typedef struct QueryMessage {
    uint32_t magic;                  /**<   0  SAMPLE_MSG_MAGIC */
    int32_t header_size;             /**<   4  120 */
    int32_t msg_type;                /**<   8  MSG_QUERY */
    uint8_t reserved_12[4];          /**<  12  reserved */
    int32_t query_code;              /**<  16  QUERY_... */
    int32_t param1;                  /**<  20  not read by receivers */
    int32_t param2;                  /**<  24  not read by receivers */
    int32_t param3;                  /**<  28  not read by receivers */
    char query_text[SB_TEXT_BYTES];  /**<  32  a text, not read by receivers built on this module */
    uint8_t reserved_112[8];         /**< 112  reserved */
} QueryMessage;                      /* 120 */

/**
 * Data bytes that a message header announces: (bits * channels) / 8 * frames
 * from the fields of its type (types 1 and 3: the 32-bit fields at 24, 28 and
 * 40; type 2: the 16-bit fields at 24 and 26 and num_frames at 28). It reads
 * no more than the first 44 bytes of the message (magic and msg_type, then
 * those fields), which must be there; the message may lie at any alignment.
 *
 * 0 for a null message, a wrong magic, a query and any type other than 1 to 3.
 * Zero or negative widths or channel counts give 0 or a negative count, as the
 * arithmetic yields it. The value is computed exactly; one that does not fit a
 * signed 32-bit integer (only impossible headers produce such) is reported as 0.
 */
int32_t SB_MsgDataBytes(const void *message);

/* ---- Layouts, pinned ---------------------------------------------------- */

UTL_LAYOUT_ASSERT(sizeof(Extended80) == 10, "Extended80 is 10 bytes");

UTL_LAYOUT_ASSERT(sizeof(SampleHeader) == 336 && SB_SAMPLE_HEADER_BYTES == 336, "SampleHeader is 336 bytes");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, magic) == 0, "SampleHeader.magic");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, header_size) == 4, "SampleHeader.header_size");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, msg_type) == 8, "SampleHeader.msg_type");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, reserved_12) == 12, "SampleHeader.reserved_12");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, sample_rate) == 16, "SampleHeader.sample_rate");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, bits_per_sample) == 24, "SampleHeader.bits_per_sample");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, num_channels) == 28, "SampleHeader.num_channels");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, reserved_32) == 32, "SampleHeader.reserved_32");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, num_frames) == 40, "SampleHeader.num_frames");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, aux_word) == 44, "SampleHeader.aux_word");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, reserved_48) == 48, "SampleHeader.reserved_48");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, info_text) == 60, "SampleHeader.info_text");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, reserved_140) == 140, "SampleHeader.reserved_140");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, time_stamp) == 144, "SampleHeader.time_stamp");
UTL_LAYOUT_ASSERT(offsetof(SampleHeader, reserved_154) == 154, "SampleHeader.reserved_154");

UTL_LAYOUT_ASSERT(sizeof(LongBlockHeader) == 144 && SB_LONG_HEADER_BYTES == 144, "LongBlockHeader is 144 bytes");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, magic) == 0, "LongBlockHeader.magic");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, header_size) == 4, "LongBlockHeader.header_size");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, msg_type) == 8, "LongBlockHeader.msg_type");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, reserved_12) == 12, "LongBlockHeader.reserved_12");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, sample_rate) == 16, "LongBlockHeader.sample_rate");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, bits_per_sample) == 24, "LongBlockHeader.bits_per_sample");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, num_channels) == 28, "LongBlockHeader.num_channels");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, reserved_32) == 32, "LongBlockHeader.reserved_32");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, num_frames) == 40, "LongBlockHeader.num_frames");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, aux_word) == 44, "LongBlockHeader.aux_word");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, reserved_48) == 48, "LongBlockHeader.reserved_48");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, info_text) == 60, "LongBlockHeader.info_text");
UTL_LAYOUT_ASSERT(offsetof(LongBlockHeader, reserved_140) == 140, "LongBlockHeader.reserved_140");

UTL_LAYOUT_ASSERT(sizeof(ShortBlockHeader) == 40 && SB_SHORT_HEADER_BYTES == 40, "ShortBlockHeader is 40 bytes");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, magic) == 0, "ShortBlockHeader.magic");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, header_size) == 4, "ShortBlockHeader.header_size");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, msg_type) == 8, "ShortBlockHeader.msg_type");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, reserved_12) == 12, "ShortBlockHeader.reserved_12");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, sample_rate) == 16, "ShortBlockHeader.sample_rate");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, bits_per_sample) == 24, "ShortBlockHeader.bits_per_sample");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, num_channels) == 26, "ShortBlockHeader.num_channels");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, num_frames) == 28, "ShortBlockHeader.num_frames");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, aux_word) == 32, "ShortBlockHeader.aux_word");
UTL_LAYOUT_ASSERT(offsetof(ShortBlockHeader, reserved_36) == 36, "ShortBlockHeader.reserved_36");

UTL_LAYOUT_ASSERT(sizeof(QueryMessage) == 120 && SB_QUERY_BYTES == 120, "QueryMessage is 120 bytes");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, magic) == 0, "QueryMessage.magic");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, header_size) == 4, "QueryMessage.header_size");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, msg_type) == 8, "QueryMessage.msg_type");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, reserved_12) == 12, "QueryMessage.reserved_12");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, query_code) == 16, "QueryMessage.query_code");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, param1) == 20, "QueryMessage.param1");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, param2) == 24, "QueryMessage.param2");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, param3) == 28, "QueryMessage.param3");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, query_text) == 32, "QueryMessage.query_text");
UTL_LAYOUT_ASSERT(offsetof(QueryMessage, reserved_112) == 112, "QueryMessage.reserved_112");

#ifdef __cplusplus
}
#endif

#endif
