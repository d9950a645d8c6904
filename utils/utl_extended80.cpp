// Operations on Extended80 stamps.
//
// Interim form: the x87's own long double, where the compiler gives it.
#include "utils/extended80.h"

#include <float.h>
#include <string.h>

#if LDBL_MANT_DIG != 64 || !(defined(__i386__) || defined(__x86_64__))
#error "this form of the stamp arithmetic needs the x87 80-bit long double"
#endif

namespace {

long double utl_ext80_value(Extended80 stamp)
{
    long double value = 0.0L;
    memcpy(&value, stamp.bytes, EXTENDED80_BYTES);
    return value;
}

Extended80 utl_ext80_stamp(long double value)
{
    Extended80 stamp;
    memcpy(stamp.bytes, &value, EXTENDED80_BYTES);
    return stamp;
}

}  // namespace

extern "C" {

Extended80 UTL_Ext80FromInt64(int64_t value)
{
    return utl_ext80_stamp(static_cast<long double>(value));
}

Extended80 UTL_Ext80FromDouble(double value)
{
    return utl_ext80_stamp(static_cast<long double>(value));
}

double UTL_Ext80ToDouble(Extended80 value)
{
    return static_cast<double>(utl_ext80_value(value));
}

Extended80 UTL_Ext80Quotient(int64_t frames, double rate)
{
    return utl_ext80_stamp(static_cast<long double>(frames) / rate);
}

Extended80 UTL_Ext80Add(Extended80 a, Extended80 b)
{
    return utl_ext80_stamp(utl_ext80_value(a) + utl_ext80_value(b));
}

Extended80 UTL_Ext80AddDouble(Extended80 a, double b)
{
    return utl_ext80_stamp(utl_ext80_value(a) + static_cast<long double>(b));
}

Extended80 UTL_Ext80Sub(Extended80 a, Extended80 b)
{
    return utl_ext80_stamp(utl_ext80_value(a) - utl_ext80_value(b));
}

Extended80 UTL_Ext80Advance(Extended80 stamp, int64_t frames, double rate)
{
    return UTL_Ext80Add(stamp, UTL_Ext80Quotient(frames, rate));
}

int32_t UTL_Ext80Compare(Extended80 a, Extended80 b)
{
    const long double x = utl_ext80_value(a);
    const long double y = utl_ext80_value(b);
    if (x < y) {
        return -1;
    }
    if (x > y) {
        return 1;
    }
    return x == y ? 0 : 2;
}

int32_t UTL_Ext80IsFinite(Extended80 value)
{
    const long double x = utl_ext80_value(value);
    return x == x && x - x == 0.0L ? 1 : 0;
}

}  // extern "C"
