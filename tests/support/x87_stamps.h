// Stamps written as x87 long double literals, for tests that state expected
// values that way. Only where long double is the x87 format.
#ifndef TOLVANE_TESTS_SUPPORT_X87_STAMPS_H
#define TOLVANE_TESTS_SUPPORT_X87_STAMPS_H

#include <cfloat>
#include <cstring>

#include "utils/extended80.h"

static_assert(LDBL_MANT_DIG == 64, "these helpers copy the x87 80-bit long double");

inline Extended80 X87Stamp(long double value)
{
    Extended80 stamp;
    std::memcpy(stamp.bytes, &value, EXTENDED80_BYTES);
    return stamp;
}

inline long double X87Value(Extended80 stamp)
{
    long double value = 0.0L;
    std::memcpy(&value, stamp.bytes, EXTENDED80_BYTES);
    return value;
}

#endif
