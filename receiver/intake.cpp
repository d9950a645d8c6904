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

double LatencyFloorMs(double rate)
{
    return 1000.0 * LATENCY_TICK_FRAMES / rate + 2000.0 * LATENCY_TICK_SECONDS;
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
    if (target->asked_ms <= 0.0 || !(free_space_query || block) || !(rate > 0.0 && std::isfinite(rate))) {
        return answer;
    }
    const double floor_ms = LatencyFloorMs(rate);
    target->held_ms = std::max(target->asked_ms, floor_ms);
    target->held_rate = rate;
    target->raised = target->raised || floor_ms > target->asked_ms;
    // Frames of the ring at most: a larger target answers the free room.
    const double frames = std::min(std::ceil(target->held_ms * rate / 1000.0), static_cast<double>(SB_RING_FRAMES));
    const int64_t room = std::max<int64_t>(0, static_cast<int64_t>(frames) - SB_FillLevel(buffer));
    const int64_t channels = std::clamp<int32_t>(SB_GetChannels(buffer), 1, SB_MAX_CHANNELS);
    return static_cast<int32_t>(std::min<int64_t>(answer, room * channels));
}
