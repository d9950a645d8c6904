// What the window procedure hands to SB_OnCopyData, as a record for the
// consumer, and the queue that carries the records to it.

#include <chrono>
#include <cstring>

#include "messaging/sb_atomic.h"
#include "messaging/sb_wire.h"
#include "messaging/sb_receive.h"
#include "receiver/receiver.h"

// Fills the record in two steps: arrival, answer and counts for every message, then the block's
// own fields for types 1 to 3 that hold at least their header. For anything else those fields stay
// zero.
int32_t ReceiverTakeIn(SampleBuffer *buffer, const COPYDATASTRUCT &envelope, IntakeRecord *record)
{
    *record = IntakeRecord{};
    record->arrived_s = IntakeClockSeconds();
    const int64_t before = sb_load_count(buffer->write_count);
    const int32_t answer = SB_OnCopyData(buffer, &envelope);
    record->answer = answer;
    record->msg_type = SB_MessageTypeOf(static_cast<const uint8_t *>(envelope.lpData), envelope.cbData);
    record->first_frame = before;
    // What the call added to the count: going from 5000 to 5441, it stored 441 frames, the first
    // of them numbered 5000.
    record->frames_stored = sb_load_count(buffer->write_count) - before;
    const int32_t type = record->msg_type;
    const int64_t header = SB_HeaderBytesOf(type);
    // The length test guards the header reads below and keeps data_bytes from going negative.
    if (type < MSG_LONG_BLOCK || type > MSG_TIMED_BLOCK || static_cast<int64_t>(envelope.cbData) < header) {
        return answer;
    }
    const auto *bytes = static_cast<const uint8_t *>(envelope.lpData);
    const BlockFields block = SB_BlockFieldsOf(bytes, type);
    record->sample_rate = block.sample_rate;
    record->bits_per_sample = block.bits_per_sample;
    record->channels = block.num_channels;
    if (type == MSG_TIMED_BLOCK) {
        std::memcpy(record->stamp.bytes, bytes + SB_AT_TIME_STAMP, EXTENDED80_BYTES);
    }
    record->data_bytes = static_cast<int64_t>(envelope.cbData) - header;
    record->frames_carried = SB_FramesIn(block.bits_per_sample, block.num_channels, record->data_bytes);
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
    // The mask works as a remainder because the size is a power of two: count 1025 lands in slot
    // 1.
    IntakeRecord &slot = queue->records[pushed & (INTAKE_QUEUE_RECORDS - 1)];
    slot = record;
    // After three refused pushes the next record stored says 3, so the consumer learns where the
    // gap lies.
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
    // Moving the count hands the slot back to the producer, so it must follow the copy.
    queue->popped.store(popped + 1, std::memory_order_release);
    return true;
}
