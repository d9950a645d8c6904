// The bounded delay's answers (sb_latency.h).

#include "messaging/sb_latency.h"

#include <algorithm>
#include <cmath>

#include "messaging/sb_receive.h"
#include "messaging/sb_send.h"
#include "messaging/sb_wire.h"

namespace {

// The floor in frames: a tick's least frames and two ticks of the stream.
int64_t sb_latency__floor_frames(double rate)
{
    return MIN_TICK_FRAMES + static_cast<int64_t>(std::ceil(2.0 * rate / SB_LATENCY_TICKS_PER_SECOND));
}

int32_t sb_latency__held_channels(int32_t channels)
{
    return std::clamp<int32_t>(channels, 1, SB_MAX_CHANNELS);
}

}  // namespace

double sb_latency_floor_ms(double rate)
{
    return 1000.0 * static_cast<double>(sb_latency__floor_frames(rate)) / rate;
}

SbLatencyHeld sb_latency_held(double asked_ms, double rate)
{
    SbLatencyHeld held;
    const double asked = std::floor(asked_ms * rate / 1000.0);  // whole frames: what waits never exceeds it
    const auto floor = static_cast<double>(sb_latency__floor_frames(rate));
    held.raised = asked < floor;
    const double frames = std::max(asked, floor);
    held.cut = frames > SB_MAX_WAITING_FRAMES;
    held.frames = static_cast<int64_t>(std::min<double>(frames, SB_MAX_WAITING_FRAMES));
    held.ms = 1000.0 * static_cast<double>(held.frames) / rate;
    return held;
}

int64_t sb_latency_room(int64_t target, int64_t fill, int64_t free, int32_t bits, int32_t sender_channels)
{
    int64_t room = std::clamp<int64_t>(target - fill, 0, std::max<int64_t>(free, 0));
    // The sender makes as many frames as it is told of and sends one block a
    // tick: more than a block carries would wait at the sender and reach the
    // ring on top of the target later.
    const int64_t frame_bytes = SB_FrameBytes(bits, sb_latency__held_channels(sender_channels));
    if (frame_bytes > 0) {
        room = std::min<int64_t>(room, SB_BLOCK_DATA_BYTES / frame_bytes);
    }
    return room;
}

int32_t sb_latency_block_answer(int64_t room, int32_t sender_channels)
{
    return static_cast<int32_t>(std::max<int64_t>(1, room * sb_latency__held_channels(sender_channels)));
}

int32_t sb_latency_sender_channels(const SbLatencyTarget &target)
{
    const int32_t known = target.sender_channels > 0 ? target.sender_channels
                          : target.told_channels > 0 ? target.told_channels
                                                     : 1;
    return sb_latency__held_channels(sb_latency__held_channels(known) + target.missed);
}

int32_t sb_latency_answer(SbLatencyTarget *target, const SampleBuffer *buffer, const COPYDATASTRUCT &envelope,
                          int32_t answer)
{
    const auto *bytes = static_cast<const uint8_t *>(envelope.lpData);
    const int32_t type = SB_MessageTypeOf(bytes, envelope.cbData);
    const bool query = type == MSG_QUERY && static_cast<int64_t>(envelope.cbData) >= SB_HeaderBytesOf(MSG_QUERY);
    const int32_t code = query ? sb_s32_at(bytes, SB_AT_QUERY_CODE) : 0;
    const bool block = type >= MSG_LONG_BLOCK && type <= MSG_TIMED_BLOCK;
    const double rate = SB_GetSampleRate(buffer);
    if (target->asked_ms <= 0.0) {
        return answer;
    }
    if (query && code == QUERY_CHANNELS && answer > 0) {
        target->told_channels = answer;  // what a sender that asks makes its frames with
    }
    // Rates beyond any stream's leave the answer as it is (and no product below overflows).
    if (!(query && code == QUERY_FREE_SPACE) && !block) {
        return answer;
    }
    if (!(rate > 0.0 && rate <= 1e9)) {
        return answer;
    }
    const SbLatencyHeld held = sb_latency_held(target->asked_ms, rate);
    target->held_ms = held.ms;
    target->held_rate = rate;
    // A block tells the stream's own rate; before the first, queries are
    // answered at the rate the buffer started with.
    target->raised = target->raised || (block && held.raised);
    target->cut = target->cut || held.cut;
    const int64_t fill = SB_FillLevel(buffer);
    const int32_t bits = SB_GetBitsPerSample(buffer);
    if (block) {
        const BlockFields fields = SB_BlockFieldsOf(bytes, type);
        if (fields.num_channels >= 1 && fields.num_channels <= SB_MAX_CHANNELS) {
            target->sender_channels = fields.num_channels;
        }
        target->missed = 0;
        target->offered = false;
        if (answer <= 0) {
            return answer;  // refused
        }
        const int32_t channels = sb_latency__held_channels(fields.num_channels);
        return sb_latency_block_answer(sb_latency_room(held.frames, fill, answer, bits, channels), channels);
    }
    if (target->offered) {
        target->missed = std::min<int32_t>(target->missed + 1, SB_MAX_CHANNELS);  // it made nothing of the room
    }
    const int32_t channels = sb_latency_sender_channels(*target);
    target->told_channels = 0;
    const int64_t room = sb_latency_room(held.frames, fill, answer, bits, channels);
    target->offered = room >= MIN_TICK_FRAMES;
    return static_cast<int32_t>(room * channels);
}
