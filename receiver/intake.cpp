// What the window procedure hands to SB_OnCopyData, as a record for the
// consumer, and the queue that carries the records to it.

#include <cstring>

#include "messaging/sb_atomic.h"
#include "messaging/sb_bytes.h"
#include "messaging/sb_receive.h"
#include "receiver/receiver.h"

namespace {

// msg_type of an audio message, 0 for anything else.
int32_t MessageType(const COPYDATASTRUCT &envelope)
{
    if (envelope.lpData == nullptr || envelope.cbData < 12) {
        return 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(envelope.lpData);
    const int32_t type = sb_s32_at(bytes, 8);
    return sb_u32_at(bytes, 0) == SAMPLE_MSG_MAGIC && type >= MSG_LONG_BLOCK && type <= MSG_QUERY ? type : 0;
}

}  // namespace

int32_t ReceiverTakeIn(SampleBuffer *buffer, const COPYDATASTRUCT &envelope, IntakeRecord *record)
{
    *record = IntakeRecord{};
    const int64_t before = sb_load_count(buffer->write_count);
    const int32_t answer = SB_OnCopyData(buffer, &envelope);
    record->answer = answer;
    record->msg_type = MessageType(envelope);
    record->first_frame = before;
    record->frames_stored = sb_load_count(buffer->write_count) - before;
    const int32_t type = record->msg_type;
    const int64_t header = sb_header_bytes_of(type);
    if (type < MSG_LONG_BLOCK || type > MSG_TIMED_BLOCK || static_cast<int64_t>(envelope.cbData) < header) {
        return answer;
    }
    const auto *bytes = static_cast<const uint8_t *>(envelope.lpData);
    record->sample_rate = sb_f64_at(bytes, 16);
    if (type == MSG_SHORT_BLOCK) {
        record->bits_per_sample = sb_u16_at(bytes, 24);
        record->channels = sb_u16_at(bytes, 26);
    } else {
        record->bits_per_sample = sb_s32_at(bytes, 24);
        record->channels = sb_s32_at(bytes, 28);
    }
    if (type == MSG_TIMED_BLOCK) {
        std::memcpy(record->stamp.bytes, bytes + offsetof(SampleHeader, time_stamp), EXTENDED80_BYTES);
    }
    record->data_bytes = static_cast<int64_t>(envelope.cbData) - header;
    const int64_t frame_bytes = static_cast<int64_t>(record->bits_per_sample / 8) * record->channels;
    record->frames_carried = frame_bytes > 0 ? record->data_bytes / frame_bytes : 0;
    return answer;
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
