/**
 * @file
 * The sending half: questions to a receiving window and time-stamped blocks
 * from a SampleBuffer, each as one synchronous WM_COPYDATA call.
 *
 * Every operation returns the receiver's answer unchanged (the call's LRESULT
 * read as a signed 32-bit value), or 0 when it refuses to send: a null window
 * handle, sender and receiver the same window, no buffer, or a width that gives
 * less than one byte per frame. A 0 from the receiver looks the same.
 *
 * The calling thread waits in SendMessageA until the receiver's handler has
 * returned; a receiver built on the receiving half may take up to 500 ms for a
 * block while it waits for room.
 */
#ifndef TOLVANE_MESSAGING_SB_SEND_H
#define TOLVANE_MESSAGING_SB_SEND_H

#include <stdint.h>

#include "messaging/sb_buffer.h"
#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SB_BLOCK_DATA_BYTES 32768 /**< most sample bytes one block carries */

/** Frames one tick of the test sender generates: with room for fewer than
    MIN_TICK_FRAMES it generates none, and never more than MAX_TICK_FRAMES. A
    receiver may hold two stamps of its blocks to lie this many frames apart. */
#define MIN_TICK_FRAMES 1024
#define MAX_TICK_FRAMES 16384 /**< most frames one tick of the test sender generates */

/** Sends a QueryMessage (120 bytes, composed on the stack): code, three
    parameters and at most 80 characters of text (null: no text). */
int32_t SB_Query(HWND sender, HWND receiver, int32_t query_code, int32_t param1, int32_t param2, int32_t param3,
                 const char *text);
/** SB_Query with QUERY_CHANNELS: the receiver's channel count. */
int32_t SB_QueryChannels(HWND sender, HWND receiver);
/** SB_Query with QUERY_SAMPLE_RATE: the receiver's sample rate, rounded. */
int32_t SB_QuerySampleRate(HWND sender, HWND receiver);
/** SB_Query with QUERY_FREE_SPACE: frames the receiver's ring can still take. */
int32_t SB_QueryFreeSpace(HWND sender, HWND receiver);

/**
 * Sends the waiting frames of `buffer` as one type-3 block: up to
 * SB_BLOCK_DATA_BYTES of them are exported at `bits` into the export area and
 * go out from where they lie, header and data as one message of
 * 336 + frames * bytes-per-frame bytes. The exported frames are consumed
 * before delivery, whatever the answer: a refused block is not sent again.
 * With nothing waiting the bare header goes out (num_frames 0, 336 bytes).
 * The buffer's consumer side: no other consumer may run meanwhile, and the
 * header and export area must stay unchanged until the call returns.
 */
int32_t SB_SendBlock(SampleBuffer *buffer, HWND sender, HWND receiver, int32_t bits);

#ifdef __cplusplus
}
#endif

#endif
