// The bounded delay's answers (sb_latency.h).

#include "messaging/sb_latency.h"

#include <algorithm>
#include <cmath>

#include "messaging/sb_incoming.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_send.h"
#include "messaging/sb_wire.h"

namespace {

// A tick of the stream, in whole frames.
int64_t sb_latency__tick_frames(double rate)
{
    return static_cast<int64_t>(std::ceil(rate / SB_LATENCY_TICKS_PER_SECOND));
}

// The frames the ring must still hold when a tick is due so that it lasts
// until the next: a tick of the stream and a late tick's margin.
int64_t sb_latency__low_frames(double rate)
{
    // One rounding, of a product exact for whole rates: 80 ms is 1764 frames at 22050.
    const double milliseconds = 1000.0 / SB_LATENCY_TICKS_PER_SECOND + SB_LATENCY_MARGIN_MS;
    return static_cast<int64_t>(std::ceil(rate * milliseconds / 1000.0));
}

// The floor in frames: what the ring holds when a tick is due, and where a
// tick is fewer frames than the sender's least (below 20480 frames a
// second), those least frames above it, so that a block of them brings the
// ring no higher than the floor.
int64_t sb_latency__floor_frames(double rate)
{
    const int64_t tick = sb_latency__tick_frames(rate);
    return sb_latency__low_frames(rate) + (tick < MIN_TICK_FRAMES ? MIN_TICK_FRAMES : 0);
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

int64_t sb_latency_low_frames(double rate)
{
    return sb_latency__low_frames(rate);
}

SbLatencyHeld sb_latency_held(double asked_ms, double output_ms, double rate)
{
    SbLatencyHeld held;
    // Whole frames, so that what waits never exceeds it; the output holds
    // its part after the ring.
    const double asked = std::floor((asked_ms - std::max(0.0, output_ms)) * rate / 1000.0);
    const auto floor = static_cast<double>(sb_latency__floor_frames(rate));
    held.raised = asked < floor;
    const double frames = std::max(asked, floor);
    held.cut = frames > SB_MAX_WAITING_FRAMES;
    held.frames = static_cast<int64_t>(std::min<double>(frames, SB_MAX_WAITING_FRAMES));
    held.ms = 1000.0 * static_cast<double>(held.frames) / rate + std::max(0.0, output_ms);
    return held;
}

int64_t sb_latency_room(int64_t target, int64_t fill, int64_t low, int64_t free, int32_t bits,
                        int32_t sender_channels)
{
    int64_t room = std::max<int64_t>(0, target - fill);
    // A sender told of fewer than its least frames makes none this tick; a
    // ring that would not last until the next one gets them all the same.
    if (room > 0 && room < MIN_TICK_FRAMES && fill < low) {
        room = MIN_TICK_FRAMES;
    }
    room = std::min<int64_t>(room, std::max<int64_t>(free, 0));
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

int32_t sb_latency_answer(SbLatencyTarget *target, const SampleBuffer *buffer, const SbIncoming &message,
                          int32_t answer)
{
    const bool query = message.msg_type == MSG_QUERY;
    const int32_t code = message.query_code;
    const bool block = sb_incoming_is_block(message);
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
    const SbLatencyHeld held = sb_latency_held(target->asked_ms, target->output_ms, rate);
    const int64_t low = sb_latency_low_frames(rate);
    target->held_ms = held.ms;
    target->held_rate = rate;
    // A block tells the stream's own rate; before the first, queries are
    // answered at the rate the buffer started with.
    target->raised = target->raised || (block && held.raised);
    target->cut = target->cut || held.cut;
    const int64_t fill = SB_FillLevel(buffer);
    const int32_t bits = SB_GetBitsPerSample(buffer);
    if (block) {
        const BlockFields &fields = message.block;
        if (fields.num_channels >= 1 && fields.num_channels <= SB_MAX_CHANNELS) {
            target->sender_channels = fields.num_channels;
        }
        target->missed = 0;
        target->offered = false;
        if (answer <= 0) {
            return answer;  // refused
        }
        const int32_t channels = sb_latency__held_channels(fields.num_channels);
        // A block's room is told as it is (the sender only shows it): no tick's least frames.
        return sb_latency_block_answer(sb_latency_room(held.frames, fill, 0, answer, bits, channels), channels);
    }
    if (target->offered) {
        target->missed = std::min<int32_t>(target->missed + 1, SB_MAX_CHANNELS);  // it made nothing of the room
    }
    const int32_t channels = sb_latency_sender_channels(*target);
    target->told_channels = 0;
    // Before the first block the output is empty too: the first block fills
    // its part of the target as well, which the output takes from the ring at once.
    const int64_t output_frames =
        target->sender_channels == 0 ? static_cast<int64_t>(std::max(0.0, target->output_ms) * rate / 1000.0) : 0;
    const int64_t room = sb_latency_room(held.frames + output_frames, fill, low, answer, bits, channels);
    target->offered = room >= MIN_TICK_FRAMES;
    return static_cast<int32_t>(room * channels);
}
