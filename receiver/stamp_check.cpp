// The check of the block stamps against the frames received (see StampCheck
// in receiver.h for the model). Stamps are only ever handled through the
// Extended80 operations; a difference of two stamps is small and is read as
// a double only then.

#include <cmath>
#include <cstdio>

#include "messaging/sb_send.h"
#include "messaging/sb_wire.h"
#include "receiver/receiver.h"

namespace {

constexpr size_t kMostLevelsBeforeFloor = 4096;

// `frames` as a whole number of frames: false when it is not a number, lies
// beyond what an int64 holds exactly, or further than the tolerance from a
// whole number. The distance goes to the worst figure when it can be told.
bool WholeFrames(StampCheck *check, double frames, int64_t *whole)
{
    if (!std::isfinite(frames) || std::fabs(frames) > 9.0e15) {
        return false;
    }
    const double nearest = std::nearbyint(frames);
    const double distance = std::fabs(frames - nearest);
    check->worst_fraction = std::max(check->worst_fraction, distance);
    *whole = static_cast<int64_t>(nearest);
    return distance <= STAMP_TOLERANCE_FRAMES;
}

// (a - b) * rate, in frames.
double FramesBetween(Extended80 a, Extended80 b, double rate)
{
    return UTL_Ext80ToDouble(UTL_Ext80Sub(a, b)) * rate;
}

void Fail(StampCheck *check, int64_t *counter, const char *what, double frames)
{
    ++*counter;
    if (check->first_failure.empty()) {
        char text[160];
        std::snprintf(text, sizeof text, "timed block %lld: %s (%.6f frames)", static_cast<long long>(check->blocks),
                      what, frames);
        check->first_failure = text;
    }
}

void KeepBacklog(StampCheck *check, int64_t level)
{
    if (check->floor_known) {
        ++check->backlog_frames[level - check->floor];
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
            ++check->backlog_frames[level - check->least];
        }
        for (int64_t lead : check->leads_before_floor) {
            ++check->read_lead_frames[lead - check->least];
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
            ++check->backlog_frames[earlier - level];
        }
        for (int64_t lead : check->leads_before_floor) {
            ++check->read_lead_frames[lead - level];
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

void StampCheckBlock(StampCheck *check, const IntakeRecord &record)
{
    if (record.msg_type < MSG_LONG_BLOCK || record.msg_type > MSG_TIMED_BLOCK) {
        return;
    }
    if (record.records_lost_before > 0) {
        StampCheckClose(check);  // blocks went by unseen
    }
    if (record.msg_type != MSG_TIMED_BLOCK) {
        if (record.frames_stored > 0) {
            StampCheckClose(check);  // frames without a stamp move every later block's first frame
        }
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
    if (check->open && (rate != check->rate || record.channels != check->channels ||
                        record.bits_per_sample != check->bits)) {
        StampCheckClose(check);
    }
    ++check->blocks;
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

    const double tick = FramesBetween(record.stamp, check->last_stamp, rate);
    int64_t tick_frames = 0;
    if (!WholeFrames(check, tick, &tick_frames)) {
        Fail(check, &check->tick_failures, "the stamp moved by no whole number of frames", tick);
    } else {
        ++check->tick_frames[tick_frames];
        if (tick_frames < MIN_TICK_FRAMES || tick_frames > MAX_TICK_FRAMES) {
            Fail(check, &check->tick_failures, "the stamp moved by more or less frames than a tick makes", tick);
        }
    }
    check->last_stamp = record.stamp;

    // Step by step, not against the first block: the sender's running stamp
    // carries a rounding of its own from every tick, which adds up over a
    // long run while each step stays exact to far below a thousandth.
    const double step = FramesBetween(end, check->last_end, rate);
    check->last_end = end;
    int64_t step_frames = 0;
    if (!WholeFrames(check, step, &step_frames)) {
        Fail(check, &check->backlog_failures, "the sender's backlog moved by no whole number of frames", step);
        StampCheckClose(check);
        return;
    }
    check->level += step_frames;
    CheckAgainstFloor(check, check->level, full, static_cast<double>(check->level));
    KeepBacklog(check, check->level);
}

void StampCheckRead(StampCheck *check, int64_t read_count, Extended80 answer, double rate)
{
    if (!check->open || rate != check->rate) {
        return;
    }
    ++check->reads_checked;
    // The frame's own time is the last block's E less (its level - floor) /
    // rate, plus read_count / rate; the lead is counted from level 0 until
    // the floor is known.
    const double lead = FramesBetween(UTL_Ext80Sub(answer, UTL_Ext80Quotient(read_count, rate)), check->last_end,
                                      rate) +
                        static_cast<double>(check->level);
    int64_t lead_frames = 0;
    if (!WholeFrames(check, lead, &lead_frames)) {
        Fail(check, &check->read_failures, "a read time lies no whole number of frames from its frame", lead);
        return;
    }
    if (check->floor_known) {
        ++check->read_lead_frames[lead_frames - check->floor];
    } else if (check->leads_before_floor.size() < kMostLevelsBeforeFloor) {
        check->leads_before_floor.push_back(lead_frames);
    }
}

int64_t StampCheckFailures(const StampCheck &check)
{
    return check.tick_failures + check.backlog_failures + check.read_failures;
}

Spread SpreadOf(const std::map<int64_t, int64_t> &counts)
{
    Spread spread;
    int64_t total = 0;
    for (const auto &[value, count] : counts) {
        total += count;
    }
    if (total == 0) {
        return spread;
    }
    spread.seen = true;
    spread.min = static_cast<double>(counts.begin()->first);
    spread.max = static_cast<double>(counts.rbegin()->first);
    int64_t passed = 0;
    for (const auto &[value, count] : counts) {
        passed += count;
        if (passed > total / 2) {
            spread.median = static_cast<double>(value);
            break;
        }
    }
    return spread;
}
