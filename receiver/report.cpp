// The receiver's summary as JSON, and UTC times as text.

#include <cmath>
#include <cstdio>
#include <string>

#include "output/json_text.h"
#include "receiver/receiver.h"

namespace {

// Turns the figures of a run into JSON text, keeps the timeline they include and writes UTC stamps
// as dates. SummaryJson lays out the object from values that small helpers return as finished
// JSON, with null where nothing was measured. TimelineAdd is called during the run and thins its
// points by doubling the interval when they reach the limit; TimelineJson later writes them as
// columns.
constexpr double kFirstUtcSecond = -62167219200.0;  // 0000-01-01 00:00:00
// The first second outside the range, so comparisons with it must be strict.
constexpr double kEndUtcSecond = 253402300800.0;    // 10000-01-01 00:00:00

// JSON has no NaN or infinity, so both become null. Nine significant digits are kept: 1234567890
// would come out as 1.23456789e+09, which is why counts go through Integer.
std::string Number(double value)
{
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string Integer(int64_t value)
{
    return std::to_string(value);
}

// min, median (and with `with_p95` the 95th percentile), max.
std::string SpreadJson(const Spread &spread, bool with_p95 = false)
{
    // Without a single value, min, median and max mean nothing, so null is written instead of
    // zeros.
    if (!spread.seen) {
        return "null";
    }
    return "{\"min\": " + Number(spread.min) + ", \"median\": " + Number(spread.median) +
           (with_p95 ? ", \"p95\": " + Number(spread.p95) : "") + ", \"max\": " + Number(spread.max) + "}";
}

std::string PlayJson(const ConsumerFigures &consumer)
{
    // null says that /play was not asked for. When it was asked for and failed, the object is
    // still written, with the reason in "problem".
    if (!consumer.play_asked) {
        return "null";
    }
    return "{\"opens\": " + Integer(consumer.play_opens) + ", \"frames_played\": " +
           Integer(consumer.frames_played) + ", \"starved\": " + Integer(consumer.play_starved) +
           ", \"dry_spells\": " + Integer(consumer.play_dry_spells) + ", \"problem\": " +
           (consumer.play_problem.empty() ? "null" : JsonString(consumer.play_problem)) +
           ", \"device_delay_s\": " + SpreadJson(consumer.device_delay_s, true) + "}";
}

}  // namespace

// Gives "YYYY-MM-DD hh:mm:ss.mmm", or UTC_NOT_A_TIME outside the range. The arithmetic counts
// years from 1 March, which puts the leap day last. Traced for 951782400 s: day 11016, shifted
// 730484, era 4, day of era 146096, year of era 399, day of year 365, month index 11, so
// 2000-02-29.
std::string UtcText(Extended80 seconds)
{
    // Years 0000 to 9999 only: the stamp comes from another process, and
    // beyond them (or for Inf and NaN) the millisecond count below would not
    // fit its integer. Compared as extended values: a stamp beyond the range
    // of a double has no double to become.
    const int32_t from_first = UTL_Ext80Compare(seconds, UTL_Ext80FromDouble(kFirstUtcSecond));
    const int32_t from_end = UTL_Ext80Compare(seconds, UTL_Ext80FromDouble(kEndUtcSecond));
    // The start belongs to the range and the end does not. Asking for the wanted results, rather
    // than excluding the others, also refuses a comparison that gives none of -1, 0 and 1.
    if (!((from_first == 0 || from_first == 1) && from_end == -1)) {
        return UTC_NOT_A_TIME;
    }
    const double value = UTL_Ext80ToDouble(seconds);
    // Days since 1970-01-01 to a civil date (proleptic Gregorian). A double
    // holds a present-day time to well under a millisecond.
    const auto whole_ms = static_cast<int64_t>(std::floor(value * 1000.0));
    // A stamp a hair below the end may round up to it on the way.
    if (whole_ms >= static_cast<int64_t>(kEndUtcSecond) * 1000) {
        return UTC_NOT_A_TIME;
    }
    // Rounds down for negative times too, where plain division would round towards zero: -1 ms
    // gives day -1, not day 0.
    int64_t days = whole_ms >= 0 ? whole_ms / 86400000 : -((-whole_ms + 86400000 - 1) / 86400000);
    // Lies in 0 to 86399999 because the day was rounded down: -1 ms leaves 86399999, which is
    // 23:59:59.999 on 1969-12-31.
    const int64_t ms_of_day = whole_ms - days * 86400000;
    // Moves day 0 from 1970-01-01 to 0000-03-01.
    days += 719468;
    // An era is 400 years or 146097 days, after which the calendar repeats. The first two months
    // of year 0 give negative days, so this rounds down as well: 0000-01-01 is day -60 and falls
    // in era -1.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: 146096 gives year 399, where it would otherwise give 400.
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    // Counts from 0 on 1 March; 365 occurs only on 29 February.
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // From March on, each five months have 153 days (31, 30, 31, 30, 31), so this gives 0 for
    // March up to 11 for February without a table.
    const int64_t month_index = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    // January and February end a year that began in March, so they belong to the next civil year.
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<long long>(ms_of_day / 3600000), static_cast<long long>(ms_of_day / 60000 % 60),
                  static_cast<long long>(ms_of_day / 1000 % 60), static_cast<long long>(ms_of_day % 1000));
    return text;
}

// Returns whether the point was stored. Points must come in order of time, since only the last one
// is compared.
bool TimelineAdd(Timeline *timeline, const TimelinePoint &point)
{
    // A point per slot of interval_s from the start: a late timer does not
    // push the later points back.
    std::vector<TimelinePoint> &points = timeline->points;
    // With an interval of 0.5 s, a point at 1.2 s is in slot 2. The interval is read through the
    // pointer at each call, so after the doubling below the same lambda gives the wider slots.
    const auto slot = [timeline](const TimelinePoint &p) { return std::floor(p.seconds / timeline->interval_s); };
    if (!points.empty() && slot(point) <= slot(points.back())) {
        return false;
    }
    if (points.size() >= TIMELINE_MOST_POINTS) {
        // Two neighbouring slots become one: points in slots 0, 1, 2, 3 now lie in 0, 0, 1, 1, and
        // the first of each pair is kept.
        timeline->interval_s *= 2.0;
        size_t kept = 1;
        for (size_t i = 1; i < points.size(); ++i) {
            // Compared with the last point kept, not the one before it. `kept` never passes i, so
            // the points can be moved within the same vector.
            if (slot(points[i]) > slot(points[kept - 1])) {
                points[kept++] = points[i];
            }
        }
        points.resize(kept);
        // Asked again because the wider slot may already be taken: after points in slots 0, 1, 2,
        // a new one in slot 3 now shares slot 1 with the last.
        if (slot(point) <= slot(points.back())) {
            return false;
        }
    }
    points.push_back(point);
    return true;
}

namespace {

// The timeline as columns: one array per figure, a value per point.
std::string TimelineJson(const Timeline &timeline)
{
    // The index ties columns, values and names together, so a new figure needs the same place in
    // all three and a larger count.
    std::string columns[6];
    for (size_t i = 0; i < timeline.points.size(); ++i) {
        const TimelinePoint &p = timeline.points[i];
        // null instead of leaving the value out, so the arrays stay equally long and index i is
        // the same point in each.
        const std::string values[6] = {Number(p.seconds), p.frequency_known ? Number(p.frequency_hz) : "null",
                                       Integer(p.fill_level), Integer(p.blocks_taken), Integer(p.blocks_refused),
                                       Integer(p.frames_consumed)};
        for (int c = 0; c < 6; ++c) {
            columns[c] += (i > 0 ? ", " : "") + values[c];
        }
    }
    const char *names[6] = {"seconds", "frequency_hz", "fill_level", "blocks_taken", "blocks_refused",
                            "frames_consumed"};
    std::string out = "{\"interval_s\": " + Number(timeline.interval_s);
    for (int c = 0; c < 6; ++c) {
        out += std::string(", \"") + names[c] + "\": [" + columns[c] + "]";
    }
    return out + "}";
}

}  // namespace

// Only reads its arguments. Figures that need the buffer must already be in `run` and `intake`, as
// WriteReport sees to.
std::string SummaryJson(const RunFigures &run, const IntakeFigures &intake, const ConsumerFigures &consumer)
{
    const ToneCheck &tone = consumer.tone;
    // Includes refused blocks; "blocks_refused" says how many of them were not stored.
    const int64_t blocks = intake.blocks_by_type[1] + intake.blocks_by_type[2] + intake.blocks_by_type[3];
    std::string timeline;
    for (size_t i = 0; i < intake.blocks_per_second.size(); ++i) {
        timeline += (i > 0 ? ", " : "") + Integer(intake.blocks_per_second[i]);
    }
    std::string out = "{\n";
    // The value is inserted as it is, so it must already be valid JSON; plain text has to go
    // through JsonString first. Exactly the final call passes `last`, because JSON allows no comma
    // before the closing brace.
    auto field = [&out](const std::string &name, const std::string &value, bool last = false) {
        out += "  " + JsonString(name) + ": " + value + (last ? "\n" : ",\n");
    };
    field("seconds", Number(run.seconds));
    field("sample_rate", Number(run.sample_rate));
    field("channels", Integer(run.channels));
    field("bits_per_sample", Integer(run.bits_per_sample));
    field("blocks", Integer(blocks));
    field("blocks_by_type", "{\"1\": " + Integer(intake.blocks_by_type[1]) + ", \"2\": " +
                                Integer(intake.blocks_by_type[2]) + ", \"3\": " + Integer(intake.blocks_by_type[3]) +
                                "}");
    field("blocks_refused", Integer(intake.blocks_refused));
    field("frames_refused", Integer(intake.frames_refused));
    // Refused blocks count in this mean but not in the timeline below: 30 blocks in 10 s give 3
    // even if 6 of them were refused. The test avoids a division by zero.
    field("blocks_per_second", Number(run.seconds > 0 ? static_cast<double>(blocks) / run.seconds : 0.0));
    field("blocks_per_second_timeline", "[" + timeline + "]");
    field("queries", Integer(intake.queries));
    field("other_messages", Integer(intake.other_messages));
    field("frames_received", Integer(intake.frames_received));
    field("frames_consumed", Integer(consumer.frames_consumed));
    // Subtracted as extended values and only then made a double, so the short difference does not
    // suffer from rounding two large times first.
    field("consume_seconds", Number(UTL_Ext80ToDouble(UTL_Ext80Sub(consumer.last_read_wall, consumer.first_read_wall))));
    field("fill_level", Integer(run.fill_level));
    field("discontinuities", Integer(tone.discontinuities));
    field("amplitude_errors", Integer(tone.amplitude_errors));
    field("frequency_out_of_range", Integer(tone.out_of_range));
    // null until a frequency was seen, so that an initial value does not pass for a measurement.
    field("frequency_min_hz", tone.frequency_seen ? Number(tone.frequency_min_hz) : "null");
    field("frequency_max_hz", tone.frequency_seen ? Number(tone.frequency_max_hz) : "null");
    // The mean length of the sweeps counted; with none there is nothing to divide by.
    field("sweep_period_s",
          tone.sweeps > 0 ? Number(tone.sweep_seconds_sum / static_cast<double>(tone.sweeps)) : "null");
    field("sweeps", Integer(tone.sweeps));
    field("reads", Integer(consumer.reads));
    field("timed_reads", Integer(consumer.timed_reads));
    const StampCheck &stamps = consumer.stamps;
    field("stamp_blocks_checked", Integer(stamps.blocks));
    field("stamp_models", Integer(stamps.models));
    field("stamp_blocks_unchecked", Integer(stamps.unchecked_blocks));
    field("stamp_reads_checked", Integer(stamps.reads_checked));
    field("stamp_check_failures", Integer(StampCheckFailures(stamps)));
    field("stamp_failures", "{\"tick\": " + Integer(stamps.tick_failures) + ", \"backlog\": " +
                                Integer(stamps.backlog_failures) + ", \"not_a_time\": " +
                                Integer(stamps.not_a_time_failures) + ", \"read\": " + Integer(stamps.read_failures) +
                                "}");
    field("stamp_first_failure", stamps.first_failure.empty() ? "null" : JsonString(stamps.first_failure));
    field("stamp_worst_fraction_frames", Number(stamps.worst_fraction));
    field("stamp_tolerance_frames", Number(stamps.tolerance));
    field("frames_per_tick", SpreadJson(SpreadOf(stamps.tick_frames)));
    field("sender_backlog_frames", SpreadJson(SpreadOf(stamps.backlog_frames)));
    field("read_time_lead_frames", SpreadJson(SpreadOf(stamps.read_lead_frames)));
    field("median_means", JsonString("each spread's min and max are exact; its median is exact up to 4096 values, "
                                      "beyond that the median of 4096 kept at random, within about 1.6 % of the "
                                      "middle by rank"));
    field("latency_s", SpreadJson(consumer.latency_s));
    field("latency_means", JsonString("the wall clock at each read less SB_GetReadTime's answer for it: the time of "
                                "reading against the stamp's time, which runs ahead of the frame read by "
                                "read_time_lead_frames"));
    field("ring_wait_s", SpreadJson(consumer.ring_wait_s));
    field("ring_wait_after_first_second_s", SpreadJson(consumer.ring_wait_steady_s));
    // The target as asked for; the next field is the one held, which can be higher because of the
    // floor. Without /latency= WinMain leaves the target at 0, written as null.
    field("latency_target_ms", run.latency.asked_ms > 0.0 ? Number(run.latency.asked_ms) : "null");
    field("latency_held_ms", run.latency.held_ms > 0.0 ? Number(run.latency.held_ms) : "null");
    field("play", PlayJson(consumer));
    // null means that no time is known for the next frame. A known time outside the years 0000 to
    // 9999 is written as the UTC_NOT_A_TIME text instead.
    field("next_frame_utc",
          consumer.next_frame_time_known ? JsonString(UtcText(consumer.next_frame_time)) : "null");
    field("timeline", TimelineJson(run.timeline));
    std::string incomplete;
    for (const OutputProblem &output : run.outputs_incomplete) {
        // The comma depends on whether the text is still empty, which works because each entry
        // adds some.
        incomplete += (incomplete.empty() ? "" : ", ") + std::string("{\"file\": ") + JsonString(output.file) +
                      ", \"problem\": " + JsonString(output.problem) + "}";
    }
    field("outputs_incomplete", "[" + incomplete + "]");
    // A recording problem also appears in "outputs_incomplete", where WinMain adds the file's
    // path.
    field("wav_problem", consumer.wav_problem.empty() ? "null" : JsonString(consumer.wav_problem), true);
    return out + "}\n";
}
