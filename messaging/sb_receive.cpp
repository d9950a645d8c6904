// The receiving half: intake of the three block types, queries, time marks.
//
// Bytes from another process are read at explicit offsets with the helpers
// below, and only after the message was found long enough for its type.
//
// Time marks have one writer (the intake) and one reader (the consumer). Each
// rewrite runs in this order, as the protocol describes it:
//
//   valid = 0;  sequence += 1 (odd);  time_stamp, frame_index;  sequence += 1;  valid = 1
//
// The reader picks a mark by frame_index and valid, copies it, then checks
// valid again and that sequence is even and unchanged. The sequence catches
// what valid alone cannot: a copy torn by two rewrites of the same mark while
// the reader was held up between its checks. The fields' accesses and their
// orderings are in sb_atomic.h.

#include "messaging/sb_receive.h"

#include <cmath>
#include <cstring>

#include "messaging/sb_atomic.h"
#include "messaging/sb_incoming.h"
#include "messaging/sb_spans.h"
#include "messaging/sb_wire.h"

namespace {

// frames / sample_rate added to the header's running time stamp, in extended precision.
void sb_receive__advance_stamp(SampleHeader &header, int64_t frames, double sample_rate)
{
    header.time_stamp = UTL_Ext80Advance(header.time_stamp, frames, sample_rate);
}


// A block header at `message` (whose whole header the caller vouches for) as
// sb_incoming_read would give it, without the frames.
template <typename Header>
SbIncoming sb_receive__header_of(const Header *message, int32_t msg_type)
{
    SbIncoming incoming;
    incoming.bytes = reinterpret_cast<const uint8_t *>(message);
    incoming.msg_type = msg_type;
    incoming.block = SB_BlockFieldsOf(incoming.bytes, msg_type);
    return incoming;
}

// Takes a block's stream description over into the buffer's header: the
// three fields as read, the words each type copies whole from its bytes.
void sb_receive__describe(SampleHeader &header, const SbIncoming &message)
{
    const uint8_t *bytes = message.bytes;
    sb_store_sample_rate(header, message.block.sample_rate);
    sb_set_word(header.bits_per_sample, message.block.bits_per_sample);
    sb_store_channels(header, message.block.num_channels);
    if (message.msg_type == MSG_SHORT_BLOCK) {
        sb_set_word(header.num_frames, sb_s32_at(bytes, SB_AT_SHORT_NUM_FRAMES));
        header.aux_word = sb_s32_at(bytes, SB_AT_SHORT_AUX_WORD);
        return;
    }
    sb_set_word(header.num_frames, sb_s32_at(bytes, SB_AT_NUM_FRAMES));
    header.aux_word = sb_s32_at(bytes, SB_AT_AUX_WORD);
    if (message.msg_type != MSG_LONG_BLOCK) {
        return;
    }
    std::memcpy(header.reserved_32, bytes + SB_AT_RESERVED_32, sizeof header.reserved_32);
    std::memcpy(header.reserved_48, bytes + SB_AT_RESERVED_48, sizeof header.reserved_48);
    const auto *text = reinterpret_cast<const char *>(bytes + SB_AT_INFO_TEXT);
    size_t length = 0;
    while (length < SB_TEXT_BYTES && text[length] != '\0') {
        ++length;
    }
    std::memset(header.info_text, 0, SB_TEXT_BYTES);
    std::memcpy(header.info_text, text, length);
}

int32_t sb_receive__answer(const SampleBuffer &buffer, int32_t code)
{
    switch (code) {
    case QUERY_PRESENCE:
        return 1;
    case QUERY_CHANNELS:
        return sb_load_channels(buffer);
    case QUERY_SAMPLE_RATE: {
        // A rate taken over from a received block can be anything. One that
        // no 32-bit answer holds (NaN, +inf, 2^31 - 0.5 and above) answers 0,
        // which the sender takes as no answer and keeps its rate; below the
        // range the answer is held to INT32_MIN, which it never takes.
        const double rounded = sb_load_sample_rate(buffer) + 0.5;
        if (std::isnan(rounded)) {
            return 0;
        }
        if (rounded >= 2147483648.0) {
            return 0;
        }
        if (rounded <= -2147483649.0) {
            return INT32_MIN;
        }
        return static_cast<int32_t>(rounded);
    }
    case QUERY_FREE_SPACE:
        return SB_FreeSpace(&buffer);
    case QUERY_FILL_LEVEL:
        return SB_FillLevel(&buffer);
    default:
        return 0;
    }
}

}  // namespace

extern "C" {

void SB_TakeLongHeader(const LongBlockHeader *message, SampleHeader *header)
{
    if (message == nullptr || header == nullptr) {
        return;
    }
    sb_receive__describe(*header, sb_receive__header_of(message, MSG_LONG_BLOCK));
}

void SB_TakeShortHeader(const ShortBlockHeader *message, SampleHeader *header)
{
    if (message == nullptr || header == nullptr) {
        return;
    }
    sb_receive__describe(*header, sb_receive__header_of(message, MSG_SHORT_BLOCK));
}

int32_t SB_AnswerQuery(const SampleBuffer *buffer, const QueryMessage *message)
{
    if (buffer == nullptr || message == nullptr) {
        return 0;
    }
    return sb_receive__answer(*buffer, sb_s32_at(reinterpret_cast<const uint8_t *>(message), SB_AT_QUERY_CODE));
}

void SB_SetTimeMark(SampleBuffer *buffer, Extended80 stamp)
{
    if (buffer == nullptr) {
        return;
    }
    // The older pair gives way; on equal frame numbers (a new buffer) mark 1.
    // But a mark that already holds this frame (left by a block that stored
    // nothing) is rewritten: two marks of one frame would leave the reader's
    // tie rule to answer from the stale one.
    const int64_t written = sb_own_count(buffer->write_count);
    const int64_t frame0 = sb_mark_frame(buffer->time_marks[0]);
    const int64_t frame1 = sb_mark_frame(buffer->time_marks[1]);
    const bool rewrite0 = frame0 == written && frame1 != written;
    TimeMark &mark = rewrite0 || (frame0 < frame1 && frame1 != written) ? buffer->time_marks[0]
                                                                        : buffer->time_marks[1];
    sb_write_mark(mark, written, stamp);
}

int32_t SB_GetReadTime(const SampleBuffer *buffer, Extended80 *out)
{
    if (buffer == nullptr) {
        return 0;
    }
    const TimeMark &mark0 = buffer->time_marks[0];
    const TimeMark &mark1 = buffer->time_marks[1];
    const TimeMark *chosen = nullptr;
    if (sb_mark_frame(mark0) > sb_mark_frame(mark1) && sb_mark_is_valid(mark0)) {
        chosen = &mark0;
    } else if (sb_mark_is_valid(mark1)) {
        chosen = &mark1;
    }
    int64_t frame = 0;
    Extended80 stamp{};
    double sample_rate = 0.0;
    if (chosen == nullptr || !sb_copy_mark(*chosen, buffer->header, &frame, &stamp, &sample_rate)) {
        return 0;  // no time yet, or rewritten while it was copied
    }
    if (!(sample_rate > 0.0)) {
        return 0;
    }
    const int64_t read = sb_load_count(buffer->read_count);
    const auto behind = static_cast<int64_t>(static_cast<uint64_t>(read) - static_cast<uint64_t>(frame));
    const double offset = static_cast<double>(behind) / sample_rate;
    if (out != nullptr) {
        *out = UTL_Ext80AddDouble(stamp, offset);
    }
    return 1;
}

int32_t SB_OnCopyData(SampleBuffer *buffer, const COPYDATASTRUCT *envelope)
{
    if (buffer == nullptr || envelope == nullptr) {
        return 0;
    }
    return sb_incoming_take(buffer, sb_incoming_read(*envelope));
}

}  // extern "C"

SbIncoming sb_incoming_read(const COPYDATASTRUCT &envelope)
{
    SbIncoming message;
    message.bytes = static_cast<const uint8_t *>(envelope.lpData);
    message.byte_count = static_cast<int64_t>(envelope.cbData);
    message.data_id = static_cast<uint64_t>(envelope.dwData);
    const int32_t type = SB_MessageTypeOf(message.bytes, envelope.cbData);
    const int64_t header_bytes = SB_HeaderBytesOf(type);
    if (type == 0 || message.byte_count < header_bytes) {
        return message;  // nothing of it is ours to read
    }
    message.msg_type = type;
    message.header_bytes = header_bytes;
    if (type == MSG_QUERY) {
        message.query_code = sb_s32_at(message.bytes, SB_AT_QUERY_CODE);
        return message;
    }
    message.block = SB_BlockFieldsOf(message.bytes, type);
    message.data_bytes = message.byte_count - header_bytes;
    message.frames = SB_FramesIn(message.block.bits_per_sample, message.block.num_channels, message.data_bytes);
    if (type == MSG_TIMED_BLOCK) {
        message.has_stamp = true;
        std::memcpy(message.stamp.bytes, message.bytes + SB_AT_TIME_STAMP, EXTENDED80_BYTES);
    }
    return message;
}

int32_t sb_incoming_take(SampleBuffer *buffer, const SbIncoming &message)
{
    if (buffer == nullptr || message.msg_type == 0) {
        return 0;  // null, too short, another magic or type, or cut short: nothing changes
    }
    if (message.msg_type == MSG_QUERY) {
        return sb_receive__answer(*buffer, message.query_code);
    }
    SampleHeader &header = buffer->header;
    if (message.has_stamp) {
        SB_SetTimeMark(buffer, message.stamp);
    }
    sb_receive__describe(header, message);

    // The intake works from the block's own header, not from the buffer's,
    // which a consumer's SB_Export on another thread may relabel meanwhile.
    const BlockFields &block = message.block;
    const int64_t frames = message.frames;
    if (!message.has_stamp && frames > 0 && block.sample_rate > 0.0 && block.num_channels > 0) {
        sb_receive__advance_stamp(header, frames, block.sample_rate);
    }
    if (frames <= 0) {
        return 0;
    }

    // Room: a block that fits is stored at once; one that does not waits for
    // the consumer, at most SB_INTAKE_WAIT_ROUNDS pauses.
    int64_t room = SB_FreeSpace(buffer);
    for (int round = 0; frames > room && round < SB_INTAKE_WAIT_ROUNDS; ++round) {
        if (SB_INTAKE_WAIT_MS > 0) {  // a build may make the pauses nothing (fuzzing)
            Sleep(SB_INTAKE_WAIT_MS);
        }
        room = SB_FreeSpace(buffer);
    }
    if (frames > room) {
        return 0;
    }

    const uint8_t *data = message.bytes + message.header_bytes;
    const auto count = static_cast<int32_t>(frames);  // at most 65535 here
    // No writer stores another width.
    if (const SbWidth *width = sb_width_of(block.bits_per_sample)) {
        sb_write_interleaved(buffer, count, block.num_channels, data, *width);
    }
    return SB_FreeSpace(buffer);
}
