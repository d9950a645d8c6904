/**
 * @file
 * Extended80: the type of every time stamp.
 *
 * Ten bytes, little-endian, in the x87 extended-precision layout:
 *
 *     bytes 0..7   64-bit significand, explicit integer bit at bit 63
 *     bytes 8..9   15-bit exponent biased by 16383, sign in the top bit
 *
 * A stamp counts seconds since 1970-01-01 00:00:00 UTC. It is stored, copied
 * and summed at this precision and never passes through a double.
 *
 * The operations below are the few that the system does on stamps. Each gives
 * the bits that an x87 at 64-bit precision with round-to-nearest-even gives
 * for the same operation, on every target and thread: they do not depend on
 * the compiler's long double (a double on some compilers, 128 bits on some
 * processors) or on the FPU state of the calling thread. They are computed
 * with integers alone (utils/utl_extended80.cpp, which also says how NaNs and
 * encodings that the x87 rejects come out).
 */
#ifndef TOLVANE_UTILS_EXTENDED80_H
#define TOLVANE_UTILS_EXTENDED80_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXTENDED80_BYTES 10 /**< bytes of an Extended80 */

/** A time stamp: seconds since 1970-01-01 00:00:00 UTC in the x87 extended layout. */
typedef struct Extended80 {
    uint8_t bytes[EXTENDED80_BYTES]; /**< significand (0..7) and sign with exponent (8..9), little-endian */
} Extended80;

/** The value exactly (every int64 fits 64 significand bits). */
Extended80 UTL_Ext80FromInt64(int64_t value);
/** The value exactly (every double fits 64 significand bits). */
Extended80 UTL_Ext80FromDouble(double value);

/** The value rounded to the nearest double (ties to even); infinities and NaN
    stay what they are. */
double UTL_Ext80ToDouble(Extended80 value);

/** frames / rate, rounded once to extended precision. */
Extended80 UTL_Ext80Quotient(int64_t frames, double rate);

/** a + b, rounded once to extended precision. */
Extended80 UTL_Ext80Add(Extended80 a, Extended80 b);
/** a + b with b a double, rounded once to extended precision. */
Extended80 UTL_Ext80AddDouble(Extended80 a, double b);

/** a - b, rounded once to extended precision. */
Extended80 UTL_Ext80Sub(Extended80 a, Extended80 b);

/** stamp + frames / rate: the quotient rounded to extended precision, then the
    sum, as a stamp is advanced by the frames of one block. */
Extended80 UTL_Ext80Advance(Extended80 stamp, int64_t frames, double rate);

/** -1, 0 or 1 as a is below, equal to or above b (+0 equals -0); 2 when either
    is a NaN. */
int32_t UTL_Ext80Compare(Extended80 a, Extended80 b);

/** 1 when the value is neither an infinity nor a NaN (nor an encoding that the
    x87 does not take as a number), else 0. */
int32_t UTL_Ext80IsFinite(Extended80 value);

#ifdef __cplusplus
}
#endif

#endif
