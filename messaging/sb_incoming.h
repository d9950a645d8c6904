// A WM_COPYDATA message of the receiving half, read once (C++ only, private
// to messaging/). SB_OnCopyData, the receiving engine's window, its bounded
// delay and its notes all work from this record: after sb_incoming_read only
// the header words that are copied whole into the buffer (a long block's
// reserved words and text, num_frames, aux_word) and the frame data are
// taken from the message's bytes again.
#ifndef TOLVANE_MESSAGING_SB_INCOMING_H
#define TOLVANE_MESSAGING_SB_INCOMING_H

#include <cstdint>

#include "messaging/sb_buffer.h"
#include "messaging/sb_wire.h"
#include "platform/win32.h"
#include "utils/extended80.h"

struct SbIncoming {
    const uint8_t *bytes = nullptr;  // the message; null when the envelope had none
    int64_t byte_count = 0;          // cbData
    uint64_t data_id = 0;            // dwData
    // 0: not one of ours (null, shorter than SB_TYPE_BYTES, another magic or
    // type, or shorter than its type's header); else MSG_LONG_BLOCK to MSG_QUERY.
    int32_t msg_type = 0;
    int64_t header_bytes = 0;
    int32_t query_code = 0;  // queries
    BlockFields block{};     // blocks: the stream description of their own header
    int64_t data_bytes = 0;  // blocks: bytes after the header
    int64_t frames = 0;      // blocks: whole frames in them
    bool has_stamp = false;  // timed blocks
    Extended80 stamp{};
};

inline bool sb_incoming_is_block(const SbIncoming &message)
{
    return message.msg_type >= MSG_LONG_BLOCK && message.msg_type <= MSG_TIMED_BLOCK;
}

inline bool sb_incoming_is_query(const SbIncoming &message, int32_t code)
{
    return message.msg_type == MSG_QUERY && message.query_code == code;
}

// Reads what `envelope` says of itself; the length is checked before any
// field is read.
SbIncoming sb_incoming_read(const COPYDATASTRUCT &envelope);

// SB_OnCopyData's work on a message read by sb_incoming_read (its answer, as
// sb_receive.h tells it).
int32_t sb_incoming_take(SampleBuffer *buffer, const SbIncoming &message);

#endif
