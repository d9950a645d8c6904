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

}  // namespace

double sb_latency_floor_ms(double rate)
{
    return 1000.0 * static_cast<double>(sb_latency__floor_frames(rate)) / rate;
}

int64_t sb_latency_target_frames(double asked_ms, double rate)
{
    const double asked = std::floor(asked_ms * rate / 1000.0);
    const double frames = std::max(asked, static_cast<double>(sb_latency__floor_frames(rate)));
    return static_cast<int64_t>(std::min(frames, static_cast<double>(SB_RING_FRAMES)));
}

int32_t sb_latency_answer(SbLatencyTarget *target, const SampleBuffer *buffer, const COPYDATASTRUCT &envelope,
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
    const int64_t floor = sb_latency__floor_frames(rate);
    const double frames = std::max(asked, static_cast<double>(floor));
    target->held_ms = 1000.0 * frames / rate;
    target->held_rate = rate;
    // A block tells the stream's own rate; before the first, queries are
    // answered at the rate the buffer started with.
    target->raised = target->raised || (block && asked < static_cast<double>(floor));
    const int64_t held = static_cast<int64_t>(std::min(frames, static_cast<double>(SB_RING_FRAMES)));
    int64_t room = std::max<int64_t>(0, held - SB_FillLevel(buffer));
    const int32_t channels = std::clamp<int32_t>(SB_GetChannels(buffer), 1, SB_MAX_CHANNELS);
    // The sender makes as many frames as it is told of and sends one block a
    // tick: more than a block carries would wait at the sender and reach the
    // ring on top of the target later.
    const int64_t frame_bytes = SB_FrameBytes(SB_GetBitsPerSample(buffer), channels);
    if (frame_bytes > 0) {
        room = std::min<int64_t>(room, SB_BLOCK_DATA_BYTES / frame_bytes);
    }
    return static_cast<int32_t>(std::min<int64_t>(answer, room * channels));
}
