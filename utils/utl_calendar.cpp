// Calendar time to seconds since 1970, through the Modified Julian Day.
//
// The day number follows the classic "year from March" form: January and
// February count as months 13 and 14 of the previous year, so the leap day is
// the last day of the counted year and the month term 30.6 * (m + 1) needs no
// table. Dates before 1582-10-15 use the Julian leap rule, that date and later
// ones the Gregorian rule.
//
// Nothing is validated. The integer terms are formed in 64 bits, which gives
// the 32-bit results wherever those exist and keeps absurd arguments defined.

#include "utils/utl_state.h"

namespace {

constexpr int64_t kMjdOfUnixEpoch = 40587;  // 1970-01-01
constexpr int64_t kSecondsPerDay = 86400;

bool utl_is_gregorian(int32_t year, int32_t month, int32_t day)
{
    if (year != 1582) {
        return year > 1582;
    }
    if (month != 10) {
        return month > 10;
    }
    return day >= 15;
}

}  // namespace

extern "C" {

double utl_modified_julian_day(int32_t year, int32_t month, int32_t day)
{
    int64_t y = year;
    int64_t m = static_cast<int64_t>(month) + 1;
    if (month <= 2) {
        y = static_cast<int64_t>(year) - 1;
        m = static_cast<int64_t>(month) + 13;
    }
    const int64_t b = utl_is_gregorian(year, month, day) ? y / 400 - y / 100 + y / 4 : (y + 4716) / 4 - 1181;
    // 30.6 as a double lies just above 30.6, so 30.6 * 5, * 10 and * 15 come
    // out at or above 153, 306 and 459 and truncate to them.
    const auto month_term = static_cast<int64_t>(30.6 * static_cast<double>(m));
    return static_cast<double>(month_term) + static_cast<double>(365 * y - 679004 + b) + static_cast<double>(day);
}

Extended80 UTL_CalendarToUnix(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                              double seconds)
{
    // The whole-number parts are exact in 64 bits for every argument (the day
    // number of a 32-bit year times 86400 stays below 2^63), as they are in
    // the x87's 64-bit significand; only the sum with the seconds rounds.
    const auto mjd = static_cast<int64_t>(utl_modified_julian_day(year, month, day));
    const int64_t whole = (mjd - kMjdOfUnixEpoch) * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
                          static_cast<int64_t>(minute) * 60;
    return UTL_Ext80AddDouble(UTL_Ext80FromInt64(whole), seconds);
}

}  // extern "C"
