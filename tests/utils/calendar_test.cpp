// Calendar conversion: one row per case, compared bit for bit with the
// expected stamp's ten bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/stamps.h"
#include "utils/utl.h"
#include "utils/utl_state.h"

namespace {

struct CalendarRow {
    const char *what;
    int32_t year, month, day, hour, minute;
    double seconds;
    // The day number of the date alone, without the time of day: the leap day row at 12:34 still
    // has the whole number 60369.
    double mjd;
    uint8_t expected[EXTENDED80_BYTES];
};

// Expected values are exact: whole seconds, or (2024 row) the sum of the whole
// seconds and the double 56.789 rounded once to a 64-bit significand.
const CalendarRow kRows[] = {
    {"the epoch", 1970, 1, 1, 0, 0, 0.0, 40587, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"one day later", 1970, 1, 2, 0, 0, 0.0, 40588, {0, 0, 0, 0, 0, 0, 0xc0, 0xa8, 0x0f, 0x40}},
    {"half a second before the epoch", 1969, 12, 31, 23, 59, 59.5, 40586, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xfe, 0xbf}},
    {"2000", 2000, 1, 1, 0, 0, 0.0, 51544, {0, 0, 0, 0, 0, 0x0e, 0xb5, 0xe1, 0x1c, 0x40}},
    {"leap day with milliseconds", 2024, 2, 29, 12, 34, 56 + 789 * 0.001, 60369,
     {0xd9, 0xce, 0xf7, 0x93, 0xe1, 0xf3, 0xc0, 0xcb, 0x1d, 0x40}},  // 0xcbc0f3e193f7ced9p-33
    {"32-bit rollover", 2038, 1, 19, 3, 14, 8.0, 65442, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x1e, 0x40}},
    {"day 0 of the MJD", 1858, 11, 17, 0, 0, 0.0, 0, {0, 0, 0, 0, 0x80, 0x40, 0x04, 0xd1, 0x1e, 0xc0}},
    {"first Gregorian day", 1582, 10, 15, 0, 0, 0.0, -100840, {0, 0, 0, 0, 0x20, 0xe7, 0x14, 0xb6, 0x20, 0xc0}},
    {"last Julian day", 1582, 10, 4, 0, 0, 0.0, -100841, {0, 0, 0, 0, 0x80, 0x3b, 0x15, 0xb6, 0x20, 0xc0}},
    {"Julian 1000", 1000, 1, 1, 0, 0, 0.0, -313693, {0, 0, 0, 0, 0x80, 0x8b, 0x0f, 0xe4, 0x21, 0xc0}},
};

// Comparing the bytes as text tells -0 from +0 and shows a difference in the last bit. The doubles
// in the message are a reading aid and can look equal when the stamps are not.
void ExpectSameBits(Extended80 a, Extended80 e, const char *what)
{
    EXPECT_EQ(StampHex(e), StampHex(a)) << what << ": got " << UTL_Ext80ToDouble(a) << ", want " << UTL_Ext80ToDouble(e);
}

// Whole seconds, which an Extended80 holds exactly.
void ExpectSameBits(Extended80 actual, int64_t expected_seconds, const char *what)
{
    ExpectSameBits(actual, UTL_Ext80FromInt64(expected_seconds), what);
}

Extended80 Midnight(int32_t year, int32_t month, int32_t day)
{
    return UTL_CalendarToUnix(year, month, day, 0, 0, 0.0);
}

TEST(Calendar, TableOfKnownInstants)
{
    for (const CalendarRow &row : kRows) {
        // The day number is checked before the stamp, so a failure shows whether the date or the
        // time of day went wrong. One day more is 86400 seconds: 40588 - 40587 in the second row.
        EXPECT_EQ(row.mjd, utl_modified_julian_day(row.year, row.month, row.day)) << row.what;
        ExpectSameBits(UTL_CalendarToUnix(row.year, row.month, row.day, row.hour, row.minute, row.seconds),
                       StampBytes(row.expected), row.what);
    }
}

TEST(Calendar, LeapDaysFollowTheCalendarOfTheDate)
{
    // Gregorian: 1900 is no leap year, 2000 is. Julian: 1500 is.
    ExpectSameBits(Midnight(1900, 2, 29), -2203891200, "1900-02-29");
    // The same value as the line before: a 29th of February that does not exist runs on into the
    // 1st of March. In 2000 and 1500 the two dates are 86400 seconds apart.
    ExpectSameBits(Midnight(1900, 3, 1), -2203891200, "1900-03-01");
    ExpectSameBits(Midnight(2000, 2, 29), 951782400, "2000-02-29");
    ExpectSameBits(Midnight(2000, 3, 1), 951868800, "2000-03-01");
    ExpectSameBits(Midnight(1500, 2, 29), -14825894400, "1500-02-29");
    ExpectSameBits(Midnight(1500, 3, 1), -14825808000, "1500-03-01");
}

TEST(Calendar, ConsecutiveJulianDaysAreOneDayApart)
{
    // The last pair is the 27th and 28th, so the leap day stays out of this loop.
    for (int32_t day = 1; day < 28; ++day) {
        ExpectSameBits(UTL_Ext80Sub(Midnight(1500, 2, day + 1), Midnight(1500, 2, day)), 86400,
                       ("1500-02-" + std::to_string(day)).c_str());
    }
}

TEST(Calendar, FieldsOutOfRangeAddTheirShare)
{
    // Day 32 is the 1st of January plus 31 days. Fields are added up and not rejected, and callers
    // can count past the end of a month or a day.
    ExpectSameBits(Midnight(2024, 1, 32), Midnight(2024, 2, 1), "day 32 of January");
    ExpectSameBits(UTL_CalendarToUnix(2024, 3, 1, 24, 0, 0.0), Midnight(2024, 3, 2), "hour 24");
}

TEST(Calendar, KeepsSubMicrosecondResolutionAtPresentDates)
{
    // A double would resolve only about 2.4e-7 s here.
    const Extended80 base = UTL_CalendarToUnix(2026, 12, 21, 12, 0, 0.0);
    const Extended80 later = UTL_CalendarToUnix(2026, 12, 21, 12, 0, 1e-9);
    // Near 1.8e9 seconds the last significand bit is worth 2^-33, about 1.16e-10 s. The added 1e-9
    // therefore lands on a multiple of that, nine steps or about 1.05e-9, well inside the
    // tolerance.
    EXPECT_NEAR(1e-9, UTL_Ext80ToDouble(UTL_Ext80Sub(later, base)), 2e-10);
}

}  // namespace
