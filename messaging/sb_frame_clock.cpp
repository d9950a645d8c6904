// The frame clock (see sb_frame_clock.h for the model). Stamps are handled
// only through the Extended80 operations; a difference of two of them is small
// and becomes a double only then.

#include "messaging/sb_frame_clock.h"

#include <algorithm>
#include <cmath>

#include "messaging/sb_formats.h"
#include "messaging/sb_send.h"
#include "messaging/sb_wire.h"

namespace {

// Levels stay where a double holds every whole number exactly.
constexpr double kMostLevel = 9.0e15;

// One unit in the last place of a finite value, in seconds (0 for zero and
// denormals, far below anything a frame is).
double sb_clock__ulp_seconds(Extended80 value)
{
    const int32_t biased = value.bytes[8] | ((value.bytes[9] & 0x7F) << 8);
    return biased == 0 ? 0.0 : std::ldexp(1.0, biased - 16383 - 63);
}

// `frames` as a whole number of frames, when it is one to within `tolerance`.
bool sb_clock__whole(double frames, double tolerance, int64_t *whole)
{
    if (!std::isfinite(frames) || std::fabs(frames) > kMostLevel) {
        return false;
    }
    const double nearest = std::nearbyint(frames);
    *whole = static_cast<int64_t>(nearest);
    return std::fabs(frames - nearest) <= tolerance;
}

SbClockTime sb_clock__now(const SbFrameClock &clock)
{
    SbClockTime time;
    if (clock.open) {
        time.kind = clock.floor_known ? SB_CLOCK_TIME_EXACT : SB_CLOCK_TIME_ESTIMATE;
        time.model = clock.models;
        time.sample_rate = clock.rate;
        time.origin = clock.origin;
    }
    return time;
}

// A new model whose first block has end `end`.
void sb_clock__start(SbFrameClock *clock, const SbClockBlock &block, Extended80 end, bool full)
{
    clock->open = true;
    ++clock->models;
    if (clock->models == 0) {
        clock->models = 1;  // 0 means none
    }
    clock->rate = block.sample_rate;
    clock->channels = block.channels;
    clock->bits = block.bits_per_sample;
    clock->last_end = end;
    clock->level = 0;
    clock->least = 0;
    clock->floor_known = !full;
    clock->floor = 0;
    clock->origin = end;
}

}  // namespace

bool sb_stamp_is_time(Extended80 stamp)
{
    const bool pseudo_denormal = stamp.bytes[8] == 0 && (stamp.bytes[9] & 0x7F) == 0 && (stamp.bytes[7] & 0x80) != 0;
    return UTL_Ext80IsFinite(stamp) == 1 && !pseudo_denormal;
}

double sb_stamp_tolerance_frames(std::initializer_list<Extended80> stamps, double rate)
{
    double ulp = 0.0;
    for (const Extended80 &stamp : stamps) {
        ulp = std::max(ulp, sb_clock__ulp_seconds(stamp));
    }
    return SB_CLOCK_TOLERANCE_FRAMES + 2.0 * ulp * rate;
}

SbClockTime sb_clock_take(SbFrameClock *clock, const SbClockBlock &block)
{
    if (block.msg_type < MSG_LONG_BLOCK || block.msg_type > MSG_TIMED_BLOCK) {
        return sb_clock__now(*clock);
    }
    if (block.records_lost_before) {
        clock->open = false;
    }
    if (block.msg_type != MSG_TIMED_BLOCK) {
        if (block.frames_stored > 0) {
            clock->open = false;  // frames without a stamp move every later block's first frame
        }
        return SbClockTime{};
    }
    const double rate = block.sample_rate;
    const int64_t full_frames = SB_FramesIn(block.bits_per_sample, block.channels, SB_BLOCK_DATA_BYTES);
    if (block.frames_stored != block.frames_carried || !(rate > 0.0) || !std::isfinite(rate) || full_frames <= 0 ||
        !sb_stamp_is_time(block.stamp)) {
        clock->open = false;  // frames lost, or a block no model can use
        return SbClockTime{};
    }
    const bool full = block.frames_carried >= full_frames;
    const Extended80 end =
        UTL_Ext80Sub(block.stamp, UTL_Ext80Quotient(block.first_frame + block.frames_carried, rate));
    if (!sb_stamp_is_time(end)) {
        clock->open = false;
        return SbClockTime{};
    }
    if (!clock->open || rate != clock->rate || block.channels != clock->channels ||
        block.bits_per_sample != clock->bits) {
        sb_clock__start(clock, block, end, full);
        return sb_clock__now(*clock);
    }

    // Step by step, not against the first block: the sender's running stamp
    // carries a rounding of its own from every tick, which adds up over a
    // long run while each step stays exact to far below a thousandth.
    const double tolerance = sb_stamp_tolerance_frames({end, clock->last_end}, rate);
    int64_t step = 0;
    const bool whole = sb_clock__whole(UTL_Ext80ToDouble(UTL_Ext80Sub(end, clock->last_end)) * rate, tolerance, &step);
    const double level = static_cast<double>(clock->level) + static_cast<double>(step);
    if (!whole || std::fabs(level) > kMostLevel) {
        sb_clock__start(clock, block, end, full);
        return sb_clock__now(*clock);
    }
    clock->last_end = end;
    clock->level += step;
    if (clock->floor_known) {
        // Below the floor, or a block that took all yet left a backlog: the
        // stamps no longer fit this model.
        if (clock->level < clock->floor || (!full && clock->level != clock->floor)) {
            sb_clock__start(clock, block, end, full);
        }
    } else if (!full) {
        if (clock->least < clock->level) {
            sb_clock__start(clock, block, end, full);  // an earlier block left less than nothing waiting
        } else {
            clock->floor_known = true;
            clock->floor = clock->level;
            clock->least = clock->level;
            clock->origin = end;
        }
    } else if (clock->level < clock->least) {
        clock->least = clock->level;
        clock->origin = end;
    }
    return sb_clock__now(*clock);
}

Extended80 sb_clock_frame_time(const SbClockTime &time, int64_t frame)
{
    if (time.kind == SB_CLOCK_TIME_NONE) {
        return Extended80{};
    }
    return UTL_Ext80Advance(time.origin, frame, time.sample_rate);
}
