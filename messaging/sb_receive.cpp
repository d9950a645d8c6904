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
#include "messaging/sb_spans.h"
#include "messaging/sb_wire.h"

namespace {

// frames / sample_rate added to the header's running time stamp, in extended precision.
void sb_receive__advance_stamp(SampleHeader &header, int64_t frames, double sample_rate)
{
    header.time_stamp = UTL_Ext80Advance(header.time_stamp, frames, sample_rate);
}

}  // namespace

extern "C" {

void SB_TakeLongHeader(const LongBlockHeader *message, SampleHeader *header)
{
    if (message == nullptr || header == nullptr) {
        return;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(message);
    sb_store_sample_rate(*header, sb_f64_at(bytes, SB_AT_SAMPLE_RATE));
    sb_set_word(header->bits_per_sample, sb_s32_at(bytes, SB_AT_BITS));
    sb_store_channels(*header, sb_s32_at(bytes, SB_AT_CHANNELS));
    std::memcpy(header->reserved_32, bytes + SB_AT_RESERVED_32, sizeof header->reserved_32);
    sb_set_word(header->num_frames, sb_s32_at(bytes, SB_AT_NUM_FRAMES));
    header->aux_word = sb_s32_at(bytes, SB_AT_AUX_WORD);
    std::memcpy(header->reserved_48, bytes + SB_AT_RESERVED_48, sizeof header->reserved_48);
    const auto *text = reinterpret_cast<const char *>(bytes + SB_AT_INFO_TEXT);
    size_t length = 0;
    while (length < SB_TEXT_BYTES && text[length] != '\0') {
        ++length;
    }
    std::memset(header->info_text, 0, SB_TEXT_BYTES);
    std::memcpy(header->info_text, text, length);
}

void SB_TakeShortHeader(const ShortBlockHeader *message, SampleHeader *header)
{
    if (message == nullptr || header == nullptr) {
        return;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(message);
    sb_store_sample_rate(*header, sb_f64_at(bytes, SB_AT_SAMPLE_RATE));
    sb_set_word(header->bits_per_sample, sb_u16_at(bytes, SB_AT_BITS));
    sb_store_channels(*header, sb_u16_at(bytes, SB_AT_SHORT_CHANNELS));
    sb_set_word(header->num_frames, sb_s32_at(bytes, SB_AT_SHORT_NUM_FRAMES));
    header->aux_word = sb_s32_at(bytes, SB_AT_SHORT_AUX_WORD);
}

int32_t SB_AnswerQuery(const SampleBuffer *buffer, const QueryMessage *message)
{
    if (buffer == nullptr || message == nullptr) {
        return 0;
    }
    switch (sb_s32_at(reinterpret_cast<const uint8_t *>(message), SB_AT_QUERY_CODE)) {
    case QUERY_PRESENCE:
        return 1;
    case QUERY_CHANNELS:
        return sb_load_channels(*buffer);
    case QUERY_SAMPLE_RATE: {
        // A rate taken over from a received block can be anything. One that
        // no 32-bit answer holds (NaN, +inf, 2^31 - 0.5 and above) answers 0,
        // which the sender takes as no answer and keeps its rate; below the
        // range the answer is held to INT32_MIN, which it never takes.
        const double rounded = sb_load_sample_rate(*buffer) + 0.5;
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
        return SB_FreeSpace(buffer);
    case QUERY_FILL_LEVEL:
        return SB_FillLevel(buffer);
    default:
        return 0;
    }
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
    if (buffer == nullptr || envelope == nullptr || envelope->lpData == nullptr || envelope->cbData < SB_TYPE_BYTES) {
        return 0;
    }
    const auto *message = static_cast<const uint8_t *>(envelope->lpData);
    const auto message_bytes = static_cast<int64_t>(envelope->cbData);
    if (sb_u32_at(message, SB_AT_MAGIC) != SAMPLE_MSG_MAGIC) {
        return 0;
    }
    const int32_t msg_type = sb_s32_at(message, SB_AT_MSG_TYPE);
    const int64_t header_bytes = SB_HeaderBytesOf(msg_type);
    if (header_bytes < 0 || message_bytes < header_bytes) {
        return 0;  // another type, or shorter than its header: nothing changes
    }
    SampleHeader &header = buffer->header;
    switch (msg_type) {
    case MSG_QUERY:
        return SB_AnswerQuery(buffer, reinterpret_cast<const QueryMessage *>(message));
    case MSG_LONG_BLOCK:
        SB_TakeLongHeader(reinterpret_cast<const LongBlockHeader *>(message), &header);
        break;
    case MSG_SHORT_BLOCK:
        SB_TakeShortHeader(reinterpret_cast<const ShortBlockHeader *>(message), &header);
        break;
    default: {  // MSG_TIMED_BLOCK
        Extended80 stamp;
        std::memcpy(stamp.bytes, message + SB_AT_TIME_STAMP, EXTENDED80_BYTES);
        SB_SetTimeMark(buffer, stamp);
        sb_store_sample_rate(header, sb_f64_at(message, SB_AT_SAMPLE_RATE));
        sb_set_word(header.bits_per_sample, sb_s32_at(message, SB_AT_BITS));
        sb_store_channels(header, sb_s32_at(message, SB_AT_CHANNELS));
        sb_set_word(header.num_frames, sb_s32_at(message, SB_AT_NUM_FRAMES));
        header.aux_word = sb_s32_at(message, SB_AT_AUX_WORD);
        break;
    }
    }

    // The intake works from the block's own header, not from the buffer's,
    // which a consumer's SB_Export on another thread may relabel meanwhile.
    const BlockFields block = SB_BlockFieldsOf(message, msg_type);
    const int64_t frames = SB_FramesIn(block.bits_per_sample, block.num_channels, message_bytes - header_bytes);
    if (msg_type != MSG_TIMED_BLOCK && frames > 0 && block.sample_rate > 0.0 && block.num_channels > 0) {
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

    const uint8_t *data = message + header_bytes;
    const auto count = static_cast<int32_t>(frames);  // at most 65535 here
    // No writer stores another width.
    if (const SbWidth *width = sb_width_of(block.bits_per_sample)) {
        sb_write_interleaved(buffer, count, block.num_channels, data, *width);
    }
    return SB_FreeSpace(buffer);
}

}  // extern "C"
