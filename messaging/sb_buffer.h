/**
 * @file
 * SampleBuffer: one allocation that joins
 *
 *     header       a SampleHeader (336 bytes): the head of the outgoing block
 *     export_area  SB_EXPORT_BYTES of interleaved samples directly behind it, so
 *                  header and exported data are one type-3 message in place
 *     ring         SB_RING_FRAMES slots of SB_MAX_CHANNELS float samples
 *     write_count, read_count   frames ever written into / taken out of the ring
 *     time_marks   two (frame number, time stamp) pairs kept by the receiving side
 *
 * Frame k lives in slot k mod 65536. Waiting frames are read_count up to
 * write_count - 1; at most 65535 wait, so one slot always stays free.
 *
 * Who may call what
 * -----------------
 * The ring is a single-producer, single-consumer queue without a lock. The
 * producer and the consumer may be different threads; each side's operations
 * must come from one thread at a time.
 *
 *     producer   SB_WriteFloat, SB_WriteInt8, SB_WriteInt16, SB_WriteInt32, and a
 *                direct writer that stores slots write_count + i (mod 65536) for
 *                i below SB_FreeSpace and then advances write_count once, with
 *                release ordering (C++: sb_publish_written in sb_atomic.h)
 *     consumer   SB_ReadFloat, SB_ReadChannels, SB_Export
 *     either     SB_FillLevel, SB_FreeSpace, SB_GetChannels, SB_SetChannels,
 *                SB_GetSampleRate, SB_SetSampleRate, SB_GetBitsPerSample
 *     idle only  SB_Create, SB_Destroy (no other thread may use the record)
 *
 * Each operation measures its room once, handles its frames, and then advances
 * its own counter once: the other side sees the frames (or the freed room) all
 * at once, when the call ends.
 *
 * Every operation but SB_Create and SB_Destroy accepts a null buffer and then
 * does nothing and returns 0 (0.0 for SB_GetSampleRate).
 */
#ifndef TOLVANE_MESSAGING_SB_BUFFER_H
#define TOLVANE_MESSAGING_SB_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "messaging/sb_formats.h"
#include "utils/extended80.h"
#include "utils/layout_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SB_EXPORT_BYTES 131072                     /**< bytes of the export area */
#define SB_RING_FRAMES 65536                       /**< slots of the ring; frame k lives in slot k mod 65536 */
#define SB_RING_MASK (SB_RING_FRAMES - 1)          /**< frame number & SB_RING_MASK: its slot */
#define SB_MAX_CHANNELS 4                          /**< samples a slot holds */
#define SB_MAX_WAITING_FRAMES (SB_RING_FRAMES - 1) /**< most frames waiting: one slot always stays free */

/** A time stamp paired with the number of the frame it belongs to; every later
    frame is 1 / sample_rate seconds after its predecessor. sequence is bumped
    before and after every rewrite of the mark, so that a reader on another
    thread can tell a copy taken while the mark changed. */
typedef struct TimeMark {
    int32_t valid;          /**<  0  1 while the pair is usable */
    uint32_t sequence;      /**<  4  odd while the mark is being rewritten */
    int64_t frame_index;    /**<  8  write_count when the stamp was stored */
    Extended80 time_stamp;  /**< 16  seconds since 1970 UTC of that frame */
    uint8_t reserved_26[6]; /**< 26  reserved */
} TimeMark;                 /* 32 */

/** The ring of one stream with the outgoing block's header and data area
    (see the file's description for who may call what). */
typedef struct SampleBuffer {
    SampleHeader header;                            /**<       0  the head of the outgoing block */
    uint8_t export_area[SB_EXPORT_BYTES];           /**<     336  interleaved samples behind it */
    float ring[SB_RING_FRAMES][SB_MAX_CHANNELS];    /**<  131408  frame k in slot k mod 65536 */
    int64_t write_count;                            /**< 1179984  producer's, 64-bit atomic */
    int64_t read_count;                             /**< 1179992  consumer's, 64-bit atomic */
    TimeMark time_marks[2];                         /**< 1180000  kept by the receiving side */
} SampleBuffer;                                     /* 1180064 */

UTL_LAYOUT_ASSERT(sizeof(TimeMark) == 32, "TimeMark is 32 bytes");
UTL_LAYOUT_ASSERT(offsetof(TimeMark, valid) == 0, "TimeMark.valid");
UTL_LAYOUT_ASSERT(offsetof(TimeMark, sequence) == 4, "TimeMark.sequence");
UTL_LAYOUT_ASSERT(offsetof(TimeMark, frame_index) == 8, "TimeMark.frame_index");
UTL_LAYOUT_ASSERT(offsetof(TimeMark, time_stamp) == 16, "TimeMark.time_stamp");
UTL_LAYOUT_ASSERT(offsetof(TimeMark, reserved_26) == 26, "TimeMark.reserved_26");

UTL_LAYOUT_ASSERT(sizeof(SampleBuffer) == 1180064, "SampleBuffer is 1180064 bytes");
UTL_LAYOUT_ASSERT(offsetof(SampleBuffer, header) == 0, "SampleBuffer.header");
UTL_LAYOUT_ASSERT(offsetof(SampleBuffer, export_area) == 336, "SampleBuffer.export_area");
UTL_LAYOUT_ASSERT(offsetof(SampleBuffer, ring) == 131408, "SampleBuffer.ring");
UTL_LAYOUT_ASSERT(offsetof(SampleBuffer, write_count) == 1179984, "SampleBuffer.write_count");
UTL_LAYOUT_ASSERT(offsetof(SampleBuffer, read_count) == 1179992, "SampleBuffer.read_count");
UTL_LAYOUT_ASSERT(offsetof(SampleBuffer, time_marks) == 1180000, "SampleBuffer.time_marks");

/* ---- Life cycle (idle only) ---------------------------------------------- */

/** Sets up a buffer. With *owner null, takes a zeroed record from UTL_malloc;
    with *owner set, reuses that record as it is (ring, counters and marks stay).
    Either way the header is set up anew: magic, header_size 336, msg_type 3,
    the given rate and channel count (not clamped), 16 bits, all else zero.
    1 done; 0 when no memory could be had (then *owner stays null) or owner is
    null. */
int32_t SB_Create(SampleBuffer **owner, double sample_rate, int32_t channels);
/** Releases a record whose magic and header_size are intact (magic cleared
    first) and nulls *owner; any other record is left alone. */
void SB_Destroy(SampleBuffer **owner);

/* ---- Room ------------------------------------------------------------------ */

/** Frames waiting, 0 to 65536 (write_count - read_count, clamped). */
int32_t SB_FillLevel(const SampleBuffer *buffer);
/** 65535 - SB_FillLevel: -1 to 65535; 0 with no buffer. */
int32_t SB_FreeSpace(const SampleBuffer *buffer);

/* ---- Consumer ---------------------------------------------------------------- */

/** Up to `frames` waiting frames into channel-0 (and, when given and
    num_channels >= 2, channel-1) arrays; frames read. A negative count, or no
    channel-0 array, reads nothing. */
int32_t SB_ReadFloat(SampleBuffer *buffer, int32_t frames, float *channel0, float *channel1);
/** Up to `frames` waiting frames into `count` (1 to 4) arrays, channels[c] for
    channel c; a null entry skips its channel. The count is the caller's, not
    num_channels: the frames' own block may have carried another than the
    header now says. Frames read; 0 and nothing read for a count outside 1 to
    4, no array list, or a negative frame count. */
int32_t SB_ReadChannels(SampleBuffer *buffer, int32_t frames, int32_t count, float *const *channels);
/** Up to `frames` waiting frames converted into export_area at `bits` 8, 16 or
    32, no more than fit the area; sets bits_per_sample and num_frames; frames
    exported. 0 and nothing changed for frames <= 0, another width, or
    num_channels outside 1 to 4. */
int32_t SB_Export(SampleBuffer *buffer, int32_t frames, int32_t bits);

/* ---- Producer ---------------------------------------------------------------- */

/** Up to `frames` frames from channel-0 (and, when given and num_channels >= 2,
    channel-1) arrays; other channels of the slots untouched. No more than
    SB_FreeSpace frames, none for a negative count; frames written. */
int32_t SB_WriteFloat(SampleBuffer *buffer, int32_t frames, const float *channel0, const float *channel1);
/** Up to `frames` interleaved frames of samples_per_frame (1 to 4) unsigned
    8-bit samples, (b - 128) * 0.0078125: 0 -> -1.0, 128 -> 0.0,
    255 -> 0.9921875. Any alignment; channels beyond them untouched;
    num_channels not consulted; no more than SB_FreeSpace frames, none for a
    negative count. Frames written; 0 with no data or another count. */
int32_t SB_WriteInt8(SampleBuffer *buffer, int32_t frames, int32_t samples_per_frame, const void *data);
/** As SB_WriteInt8, for little-endian signed 16-bit samples,
    s * (1.0 / 32767) as float: 32767 -> 1.0, -32768 -> -1.0000305. */
int32_t SB_WriteInt16(SampleBuffer *buffer, int32_t frames, int32_t samples_per_frame, const void *data);
/** As SB_WriteInt8, for little-endian 32-bit IEEE single floats, taken bit for
    bit. */
int32_t SB_WriteInt32(SampleBuffer *buffer, int32_t frames, int32_t samples_per_frame, const void *data);

/* ---- Stream description --------------------------------------------------------
 * Each is a single atomic load or store, readable from the other side's thread. */

/** Sets num_channels, clamped to 1..4. */
void SB_SetChannels(SampleBuffer *buffer, int32_t channels);
/** The channel count: the header's num_channels. */
int32_t SB_GetChannels(const SampleBuffer *buffer);
/** Sets sample_rate; takes rates > 0 only (0, negative and NaN keep the old
    rate). */
void SB_SetSampleRate(SampleBuffer *buffer, double sample_rate);
/** The sample rate: the header's sample_rate; 0.0 with no buffer. */
double SB_GetSampleRate(const SampleBuffer *buffer);

/** The stream's sample width in bits as the last block or export labelled it;
    an atomic load, readable from either side's thread. */
int32_t SB_GetBitsPerSample(const SampleBuffer *buffer);

#ifdef __cplusplus
}

/* ---- Inside the module (C++ only) -------------------------------------------
 * The interleaved writer behind SB_WriteInt8/16/32 and the intake, for a
 * width already looked up (sb_spans.h); as SB_WriteInt8 otherwise. */
struct SbWidth;
int32_t sb_write_interleaved(SampleBuffer *buffer, int32_t frames, int32_t samples_per_frame, const void *data,
                             const SbWidth &width);
/* The consumer's read of interleaved floats: up to `frames` waiting frames
   of `channels` (1 to 4; the caller's, as for SB_ReadChannels) into `out`
   through the 32-bit exporter, the samples as the ring holds them, in one
   pass; frames read. 0 and nothing read for another count or a negative
   frame count. */
int32_t sb_read_interleaved(SampleBuffer *buffer, int32_t frames, int32_t channels, float *out);
#endif

#endif
