// What the window procedure hands to SB_OnCopyData, as a record for the
// consumer, the queue that carries the records to it, and the answers that
// keep the ring near a target delay.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "messaging/sb_atomic.h"
#include "messaging/sb_wire.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_send.h"
#include "receiver/receiver.h"

int32_t ReceiverTakeIn(SampleBuffer *buffer, const COPYDATASTRUCT &envelope, IntakeRecord *record)
{
    *record = IntakeRecord{};
    record->arrived_s = IntakeClockSeconds();
    const int64_t before = sb_load_count(buffer->write_count);
    const int32_t answer = SB_OnCopyData(buffer, &envelope);
    record->answer = answer;
    record->msg_type = SB_MessageTypeOf(static_cast<const uint8_t *>(envelope.lpData), envelope.cbData);
    record->first_frame = before;
    record->frames_stored = sb_load_count(buffer->write_count) - before;
    const int32_t type = record->msg_type;
    const int64_t header = SB_HeaderBytesOf(type);
    if (type < MSG_LONG_BLOCK || type > MSG_TIMED_BLOCK || static_cast<int64_t>(envelope.cbData) < header) {
        return answer;
    }
    const auto *bytes = static_cast<const uint8_t *>(envelope.lpData);
    record->sample_rate = sb_f64_at(bytes, SB_AT_SAMPLE_RATE);
    if (type == MSG_SHORT_BLOCK) {
        record->bits_per_sample = sb_u16_at(bytes, SB_AT_BITS);
        record->channels = sb_u16_at(bytes, SB_AT_SHORT_CHANNELS);
    } else {
        record->bits_per_sample = sb_s32_at(bytes, SB_AT_BITS);
        record->channels = sb_s32_at(bytes, SB_AT_CHANNELS);
    }
    if (type == MSG_TIMED_BLOCK) {
        std::memcpy(record->stamp.bytes, bytes + SB_AT_TIME_STAMP, EXTENDED80_BYTES);
    }
    record->data_bytes = static_cast<int64_t>(envelope.cbData) - header;
    const int64_t frame_bytes = static_cast<int64_t>(record->bits_per_sample / 8) * record->channels;
    record->frames_carried = frame_bytes > 0 ? record->data_bytes / frame_bytes : 0;
    return answer;
}

double IntakeClockSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool IntakeQueuePush(IntakeQueue *queue, const IntakeRecord &record)
{
    const uint32_t pushed = queue->pushed.load(std::memory_order_relaxed);
    // acquire: the consumer has finished reading the slot before it is reused
    if (pushed - queue->popped.load(std::memory_order_acquire) >= INTAKE_QUEUE_RECORDS) {
        ++queue->lost;
        return false;
    }
    IntakeRecord &slot = queue->records[pushed & (INTAKE_QUEUE_RECORDS - 1)];
    slot = record;
    slot.records_lost_before = queue->lost;
    queue->lost = 0;
    queue->pushed.store(pushed + 1, std::memory_order_release);  // the record before the count
    return true;
}

bool IntakeQueuePop(IntakeQueue *queue, IntakeRecord *record)
{
    const uint32_t popped = queue->popped.load(std::memory_order_relaxed);
    // acquire: the record is complete once the count covers it
    if (queue->pushed.load(std::memory_order_acquire) == popped) {
        return false;
    }
    *record = queue->records[popped & (INTAKE_QUEUE_RECORDS - 1)];
    queue->popped.store(popped + 1, std::memory_order_release);
    return true;
}

namespace {

// The floor in frames: a tick's least frames and two ticks of the stream.
int64_t FloorFrames(double rate)
{
    return LATENCY_TICK_FRAMES + static_cast<int64_t>(std::ceil(2.0 * rate / LATENCY_TICKS_PER_SECOND));
}

}  // namespace

double LatencyFloorMs(double rate)
{
    return 1000.0 * static_cast<double>(FloorFrames(rate)) / rate;
}

int32_t LatencyAnswer(LatencyTarget *target, const SampleBuffer *buffer, const COPYDATASTRUCT &envelope,
                      int32_t answer)
{
    const auto *bytes = static_cast<const uint8_t *>(envelope.lpData);
    const int32_t type = SB_MessageTypeOf(bytes, envelope.cbData);
    const bool free_space_query = type == MSG_QUERY &&
                                  static_cast<int64_t>(envelope.cbData) >= SB_HeaderBytesOf(MSG_QUERY) &&
                                  sb_s32_at(bytes, SB_AT_QUERY_CODE) == QUERY_FREE_SPACE;
    const bool block = type >= MSG_LONG_BLOCK && type <= MSG_TIMED_BLOCK;
    const double rate = SB_GetSampleRate(buffer);
    // Rates beyond any stream's leave the answer as it is (and no product below overflows).
    if (target->asked_ms <= 0.0 || !(free_space_query || block) || !(rate > 0.0 && rate <= 1e9)) {
        return answer;
    }
    // Whole frames below the target, so that what waits never exceeds it.
    const double asked = std::floor(target->asked_ms * rate / 1000.0);
    const int64_t floor = FloorFrames(rate);
    const double frames = std::max(asked, static_cast<double>(floor));
    target->held_ms = 1000.0 * frames / rate;
    target->held_rate = rate;
    // A block tells the stream's own rate; before the first, queries are
    // answered at the rate the buffer started with.
    target->raised = target->raised || (block && asked < static_cast<double>(floor));
    const int64_t held = static_cast<int64_t>(std::min(frames, static_cast<double>(SB_RING_FRAMES)));
    int64_t room = std::max<int64_t>(0, held - SB_FillLevel(buffer));
    const int64_t channels = std::clamp<int32_t>(SB_GetChannels(buffer), 1, SB_MAX_CHANNELS);
    // The sender makes as many frames as it is told of and sends one block a
    // tick: more than a block carries would wait at the sender and reach the
    // ring on top of the target later.
    const int64_t frame_bytes = static_cast<int64_t>(SB_GetBitsPerSample(buffer) / 8) * channels;
    if (frame_bytes > 0) {
        room = std::min<int64_t>(room, SB_BLOCK_DATA_BYTES / frame_bytes);
    }
    return static_cast<int32_t>(std::min<int64_t>(answer, room * channels));
}
