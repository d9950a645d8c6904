/**
 * @file
 * The receiving half: what a receiving application calls with the bytes of
 * each WM_COPYDATA, and what its consumer asks for the time of the next frame.
 *
 * Threads: SB_OnCopyData is the ring's producer and runs on the thread that
 * owns the receiving window, inside the sender's SendMessageA call. A consumer
 * on another thread takes frames out with SB_ReadFloat, SB_ReadChannels or
 * SB_Export and may call SB_GetReadTime at any time: the time marks are
 * written by the intake alone and read without a lock (see sb_receive.cpp).
 */
#ifndef TOLVANE_MESSAGING_SB_RECEIVE_H
#define TOLVANE_MESSAGING_SB_RECEIVE_H

#include <stdint.h>

#include "messaging/sb_buffer.h"
#include "platform/win32.h"
#include "utils/extended80.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The intake's pauses for room. */
#define SB_INTAKE_WAIT_ROUNDS 10 /**< most pauses the intake makes for room */
#ifndef SB_INTAKE_WAIT_MS
#define SB_INTAKE_WAIT_MS 50     /**< milliseconds of each pause; a build may define another (0 for fuzzing) */
#endif

/**
 * Takes one audio message in; the answer is the call's result for the sender.
 *
 *     query (type 4)                   SB_AnswerQuery
 *     block (types 1, 2, 3) taken in   SB_FreeSpace after storing its frames
 *     block with no whole frame        0
 *     block with no room after the wait (at most 10 pauses of 50 ms)   0
 *     wrong magic, another type        0
 *     null lpData, fewer than 12 bytes, or fewer than the header of its type: 0,
 *     and nothing changes
 *
 * Frames are counted from cbData alone: (cbData - header) / bytes per frame;
 * trailing bytes are ignored and no count in the header is trusted. A block
 * exactly as large as the free space is stored at once. Widths other than 8,
 * 16 and 32 and channel counts above 4 store nothing (the answer is the free
 * space). Only the cbData bytes at lpData are read, and nothing of them is
 * kept after the call.
 */
int32_t SB_OnCopyData(SampleBuffer *buffer, const COPYDATASTRUCT *envelope);

/** Takes over a type-1 block header's stream description into the buffer's
    header: the eleven words at bytes 16 to 59 and info_text (at most 80
    characters, zero-filled). The message may lie at any alignment and must
    hold the whole header. */
void SB_TakeLongHeader(const LongBlockHeader *message, SampleHeader *header);
/** Takes over a type-2 block header's stream description into the buffer's
    header: sample_rate, the two 16-bit fields widened without sign, num_frames
    and aux_word. The message may lie at any alignment and must hold the whole
    header. */
void SB_TakeShortHeader(const ShortBlockHeader *message, SampleHeader *header);

/** The answer to a query from the buffer: 0 -> 1, 1 -> num_channels,
   2 -> sample_rate + 0.5 truncated (0 for NaN and for a rate of 2^31 - 0.5
   or more, +inf included; INT32_MIN below the range),
   4 -> SB_FreeSpace, 5 -> SB_FillLevel, any other code -> 0; 0 without a
   buffer or message. */
int32_t SB_AnswerQuery(const SampleBuffer *buffer, const QueryMessage *message);

/** Pairs `stamp` with write_count in the older of the two time marks, or in
   the mark that already holds write_count (the one written last counts). The
   intake's alone. */
void SB_SetTimeMark(SampleBuffer *buffer, Extended80 stamp);

/** The time of frame read_count (the next one the consumer reads), from the
   newer valid mark: 1 and *out set (when out is given), or 0 when no mark is
   usable or the sample rate is not above 0 (*out untouched). */
int32_t SB_GetReadTime(const SampleBuffer *buffer, Extended80 *out);

#ifdef __cplusplus
}
#endif

#endif
