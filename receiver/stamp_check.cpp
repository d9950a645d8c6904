// The check of the block stamps against the frames received (see StampCheck
// in receiver.h for the model). Stamps are only ever handled through the
// Extended80 operations; a difference of two stamps is small and is read as
// a double only then.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "messaging/sb_frame_clock.h"
#include "messaging/sb_send.h"
#include "messaging/sb_wire.h"
#include "receiver/receiver.h"

namespace {

constexpr size_t kMostLevelsBeforeFloor = 4096;

// The engine's one rule of what a time is, and its one tolerance.
bool IsTime(Extended80 stamp)
{
    return sb_stamp_is_time(stamp);
}

double ToleranceFrames(std::initializer_list<Extended80> stamps, double rate)
{
    return sb_stamp_tolerance_frames(stamps, rate);
}

// `frames` as a whole number of frames: false when it is not a number, lies
// beyond what an int64 holds exactly, or further than `tolerance` from a
// whole number. The distance goes to the worst figure when it can be told.
bool WholeFrames(StampCheck *check, double frames, double tolerance, int64_t *whole)
{
    if (!std::isfinite(frames) || std::fabs(frames) > 9.0e15) {
        return false;
    }
    const double nearest = std::nearbyint(frames);
    const double distance = std::fabs(frames - nearest);
    check->worst_fraction = std::max(check->worst_fraction, distance);
    check->tolerance = std::max(check->tolerance, tolerance);
    *whole = static_cast<int64_t>(nearest);
    return distance <= tolerance;
}

// (a - b) * rate, in frames.
double FramesBetween(Extended80 a, Extended80 b, double rate)
{
    return UTL_Ext80ToDouble(UTL_Ext80Sub(a, b)) * rate;
}

// `frames`: how far the figure lay, or NaN when there is no such figure.
void Fail(StampCheck *check, int64_t *counter, const char *what, double frames)
{
    ++*counter;
    if (check->first_failure.empty()) {
        char text[160];
        if (std::isnan(frames)) {
            std::snprintf(text, sizeof text, "timed block %lld: %s", static_cast<long long>(check->timed_blocks), what);
        } else {
            std::snprintf(text, sizeof text, "timed block %lld: %s (%.6f frames)",
                          static_cast<long long>(check->timed_blocks), what, frames);
        }
        check->first_failure = text;
    }
}

void KeepBacklog(StampCheck *check, int64_t level)
{
    if (check->floor_known) {
        check->backlog_frames.Keep(static_cast<double>(level - check->floor));
    } else if (check->levels_before_floor.size() < kMostLevelsBeforeFloor) {
        check->levels_before_floor.push_back(level);
    }
}

}  // namespace

// Ends the current model. A model that never saw a block that was not full
// counts its backlog from the lowest level it saw.
void StampCheckClose(StampCheck *check)
{
    if (check->open && !check->floor_known) {
        for (int64_t level : check->levels_before_floor) {
            check->backlog_frames.Keep(static_cast<double>(level - check->least));
        }
        for (int64_t lead : check->leads_before_floor) {
            check->read_lead_frames.Keep(static_cast<double>(lead - check->least));
        }
    }
    check->open = false;
    check->floor_known = false;
    check->levels_before_floor.clear();
    check->leads_before_floor.clear();
}

namespace {

// The level of a block that is not full is the floor: the first such block
// sets it, and no level may lie below it.
void CheckAgainstFloor(StampCheck *check, int64_t level, bool full, double frames)
{
    if (!full && !check->floor_known) {
        check->floor_known = true;
        check->floor = level;
        if (check->least < level) {
            Fail(check, &check->backlog_failures, "an earlier block left less than nothing waiting",
                 static_cast<double>(check->least - level));
        }
        for (int64_t earlier : check->levels_before_floor) {
            check->backlog_frames.Keep(static_cast<double>(earlier - level));
        }
        for (int64_t lead : check->leads_before_floor) {
            check->read_lead_frames.Keep(static_cast<double>(lead - level));
        }
        check->levels_before_floor.clear();
        check->leads_before_floor.clear();
    } else if (check->floor_known && (level < check->floor || (!full && level != check->floor))) {
        Fail(check, &check->backlog_failures,
             full ? "a full block left less than nothing waiting" : "a block that was not full left frames waiting",
             frames - static_cast<double>(check->floor));
    }
    check->least = std::min(check->least, level);
}

}  // namespace

void StampCheckBlock(StampCheck *check, const SbMessageNote &record)
{
    if (record.msg_type < MSG_LONG_BLOCK || record.msg_type > MSG_TIMED_BLOCK) {
        return;
    }
    if (record.notes_lost_before != 0) {
        StampCheckClose(check);  // blocks went by unseen
    }
    if (record.msg_type != MSG_TIMED_BLOCK) {
        if (record.frames_stored > 0) {
            StampCheckClose(check);  // frames without a stamp move every later block's first frame
        }
        return;
    }
    ++check->timed_blocks;
    if (!IsTime(record.stamp)) {
        ++check->blocks;
        Fail(check, &check->not_a_time_failures, "the stamp is no finite time", std::nan(""));
        StampCheckClose(check);
        return;
    }
    if (record.frames_stored != record.frames_carried) {
        StampCheckClose(check);  // refused, or a format that nothing stores: frames lost
        return;
    }
    const double rate = record.sample_rate;
    const int64_t full_block = SB_FramesIn(record.bits_per_sample, record.channels, SB_BLOCK_DATA_BYTES);
    if (!(rate > 0.0) || !std::isfinite(rate) || full_block <= 0) {
        StampCheckClose(check);
        ++check->unchecked_blocks;
        return;
    }
    const bool full = record.frames_carried >= full_block;
    const Extended80 end = UTL_Ext80Sub(record.stamp, UTL_Ext80Quotient(record.first_frame + record.frames_carried, rate));
    if (!(ToleranceFrames({record.stamp, end}, rate) <= STAMP_COARSEST_TOLERANCE_FRAMES)) {
        StampCheckClose(check);  // the stamp cannot tell frames apart at its magnitude
        ++check->unchecked_blocks;
        return;
    }
    if (check->open && (rate != check->rate || record.channels != check->channels ||
                        record.bits_per_sample != check->bits)) {
        StampCheckClose(check);
    }
    if (!check->open) {
        check->open = true;
        ++check->models;
        check->rate = rate;
        check->channels = record.channels;
        check->bits = record.bits_per_sample;
        check->last_end = end;
        check->level = 0;
        check->least = 0;
        check->last_stamp = record.stamp;
        CheckAgainstFloor(check, 0, full, 0.0);
        KeepBacklog(check, 0);
        return;
    }
    ++check->blocks;

    const double tick = FramesBetween(record.stamp, check->last_stamp, rate);
    int64_t tick_frames = 0;
    if (!WholeFrames(check, tick, ToleranceFrames({record.stamp, check->last_stamp}, rate), &tick_frames)) {
        Fail(check, &check->tick_failures, "the stamp moved by no whole number of frames", tick);
    } else {
        check->tick_frames.Keep(static_cast<double>(tick_frames));
        if (tick_frames < MIN_TICK_FRAMES || tick_frames > MAX_TICK_FRAMES) {
            Fail(check, &check->tick_failures, "the stamp moved by more or less frames than a tick makes", tick);
        }
    }
    check->last_stamp = record.stamp;

    // Step by step, not against the first block: the sender's running stamp
    // carries a rounding of its own from every tick, which adds up over a
    // long run while each step stays exact to far below a thousandth.
    const double step = FramesBetween(end, check->last_end, rate);
    const double step_tolerance = ToleranceFrames({end, check->last_end}, rate);
    check->last_end = end;
    int64_t step_frames = 0;
    if (!WholeFrames(check, step, step_tolerance, &step_frames)) {
        Fail(check, &check->backlog_failures, "the sender's backlog moved by no whole number of frames", step);
        StampCheckClose(check);
        return;
    }
    // Both within 2^53: the sum cannot overflow.
    const int64_t level = check->level + step_frames;
    if (level > STAMP_MOST_LEVEL_FRAMES || level < -STAMP_MOST_LEVEL_FRAMES) {
        Fail(check, &check->backlog_failures, "the sender's backlog moved beyond any count of frames", step);
        StampCheckClose(check);
        return;
    }
    check->level = level;
    CheckAgainstFloor(check, check->level, full, static_cast<double>(check->level));
    KeepBacklog(check, check->level);
}

void StampCheckRead(StampCheck *check, int64_t read_count, Extended80 answer, double rate)
{
    if (!check->open || rate != check->rate) {
        return;
    }
    // The frame's own time is the last block's E less (its level - floor) /
    // rate, plus read_count / rate; the lead is counted from level 0 until
    // the floor is known.
    const Extended80 frame_end = UTL_Ext80Sub(answer, UTL_Ext80Quotient(read_count, rate));
    const double tolerance = ToleranceFrames({answer, frame_end, check->last_end}, rate);
    ++check->reads_checked;
    if (!(tolerance <= STAMP_COARSEST_TOLERANCE_FRAMES)) {
        // No finite time, or one too coarse to tell frames at its magnitude.
        Fail(check, &check->read_failures, "a read time is no time that tells frames apart", std::nan(""));
        return;
    }
    const double lead = FramesBetween(frame_end, check->last_end, rate) + static_cast<double>(check->level);
    int64_t lead_frames = 0;
    if (!WholeFrames(check, lead, tolerance, &lead_frames)) {
        Fail(check, &check->read_failures, "a read time lies no whole number of frames from its frame", lead);
        return;
    }
    if (check->floor_known) {
        check->read_lead_frames.Keep(static_cast<double>(lead_frames - check->floor));
    } else if (check->leads_before_floor.size() < kMostLevelsBeforeFloor) {
        check->leads_before_floor.push_back(lead_frames);
    }
}

int64_t StampCheckFailures(const StampCheck &check)
{
    return check.tick_failures + check.backlog_failures + check.not_a_time_failures + check.read_failures;
}
