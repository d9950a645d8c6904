// Calendar conversion: one row per case, compared bit for bit as x87 values.

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/x87_stamps.h"
#include "utils/utl.h"
#include "utils/utl_state.h"

namespace {

struct CalendarRow {
    const char *what;
    int32_t year, month, day, hour, minute;
    double seconds;
    double mjd;
    long double expected;
};

// Expected values are exact: whole seconds, or (2024 row) the sum of the whole
// seconds and the double 56.789 rounded once to a 64-bit significand.
const CalendarRow kRows[] = {
    {"the epoch", 1970, 1, 1, 0, 0, 0.0, 40587, 0.0L},
    {"one day later", 1970, 1, 2, 0, 0, 0.0, 40588, 86400.0L},
    {"half a second before the epoch", 1969, 12, 31, 23, 59, 59.5, 40586, -0.5L},
    {"2000", 2000, 1, 1, 0, 0, 0.0, 51544, 946684800.0L},
    {"leap day with milliseconds", 2024, 2, 29, 12, 34, 56 + 789 * 0.001, 60369, 0xcbc0f3e193f7ced9p-33L},
    {"32-bit rollover", 2038, 1, 19, 3, 14, 8.0, 65442, 2147483648.0L},
    {"day 0 of the MJD", 1858, 11, 17, 0, 0, 0.0, 0, -3506716800.0L},
    {"first Gregorian day", 1582, 10, 15, 0, 0, 0.0, -100840, -12219292800.0L},
    {"last Julian day", 1582, 10, 4, 0, 0, 0.0, -100841, -12219379200.0L},
    {"Julian 1000", 1000, 1, 1, 0, 0, 0.0, -313693, -30609792000.0L},
};

void ExpectSameBits(Extended80 a, Extended80 e, const char *what)
{
    EXPECT_EQ(0, std::memcmp(a.bytes, e.bytes, sizeof a.bytes))
        << what << ": got " << UTL_Ext80ToDouble(a) << ", want " << UTL_Ext80ToDouble(e);
}

void ExpectSameBits(Extended80 actual, long double expected, const char *what)
{
    ExpectSameBits(actual, X87Stamp(expected), what);
}

Extended80 Midnight(int32_t year, int32_t month, int32_t day)
{
    return UTL_CalendarToUnix(year, month, day, 0, 0, 0.0);
}

TEST(Calendar, TableOfKnownInstants)
{
    for (const CalendarRow &row : kRows) {
        EXPECT_EQ(row.mjd, utl_modified_julian_day(row.year, row.month, row.day)) << row.what;
        ExpectSameBits(UTL_CalendarToUnix(row.year, row.month, row.day, row.hour, row.minute, row.seconds),
                       row.expected, row.what);
    }
}

TEST(Calendar, LeapDaysFollowTheCalendarOfTheDate)
{
    // Gregorian: 1900 is no leap year, 2000 is. Julian: 1500 is.
    ExpectSameBits(Midnight(1900, 2, 29), -2203891200.0L, "1900-02-29");
    ExpectSameBits(Midnight(1900, 3, 1), -2203891200.0L, "1900-03-01");
    ExpectSameBits(Midnight(2000, 2, 29), 951782400.0L, "2000-02-29");
    ExpectSameBits(Midnight(2000, 3, 1), 951868800.0L, "2000-03-01");
    ExpectSameBits(Midnight(1500, 2, 29), -14825894400.0L, "1500-02-29");
    ExpectSameBits(Midnight(1500, 3, 1), -14825808000.0L, "1500-03-01");
}

TEST(Calendar, ConsecutiveJulianDaysAreOneDayApart)
{
    for (int32_t day = 1; day < 28; ++day) {
        EXPECT_EQ(86400.0L, X87Value(Midnight(1500, 2, day + 1)) - X87Value(Midnight(1500, 2, day))) << "1500-02-" << day;
    }
}

TEST(Calendar, FieldsOutOfRangeAddTheirShare)
{
    ExpectSameBits(Midnight(2024, 1, 32), Midnight(2024, 2, 1), "day 32 of January");
    ExpectSameBits(UTL_CalendarToUnix(2024, 3, 1, 24, 0, 0.0), Midnight(2024, 3, 2), "hour 24");
}

TEST(Calendar, KeepsSubMicrosecondResolutionAtPresentDates)
{
    // A double would resolve only about 2.4e-7 s here.
    const Extended80 base = UTL_CalendarToUnix(2026, 12, 21, 12, 0, 0.0);
    const Extended80 later = UTL_CalendarToUnix(2026, 12, 21, 12, 0, 1e-9);
    EXPECT_NEAR(1e-9, UTL_Ext80ToDouble(UTL_Ext80Sub(later, base)), 2e-10);
}

}  // namespace
