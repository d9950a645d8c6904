/*
 * Extended80: the type of every time stamp.
 *
 * Ten bytes, little-endian, in the x87 extended-precision layout:
 *
 *   bytes 0..7   64-bit significand, explicit integer bit at bit 63
 *   bytes 8..9   15-bit exponent biased by 16383, sign in the top bit
 *
 * A stamp counts seconds since 1970-01-01 00:00:00 UTC. It is stored, copied
 * and summed at this precision and never passes through a double: on both of
 * our builds long double is exactly this format, so a conversion is a copy of
 * the ten bytes and all arithmetic on stamps is done in long double.
 */
#ifndef TOLVANE_UTILS_EXTENDED80_H
#define TOLVANE_UTILS_EXTENDED80_H

#include <float.h>
#include <stdint.h>
#include <string.h>

#if LDBL_MANT_DIG != 64 || !(defined(__i386__) || defined(__x86_64__))
#error "Extended80 needs long double to be the x87 80-bit extended format (x86 with a 64-bit significand)"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define EXTENDED80_BYTES 10

typedef struct Extended80 {
    uint8_t bytes[EXTENDED80_BYTES];
} Extended80;

/* The stamp as a long double, bit for bit. */
static inline long double UTL_Ext80ToLongDouble(Extended80 stamp)
{
    long double value = 0.0L;
    memcpy(&value, stamp.bytes, EXTENDED80_BYTES);
    return value;
}

/* The ten significant bytes of a long double; its padding is not copied. */
static inline Extended80 UTL_Ext80FromLongDouble(long double value)
{
    Extended80 stamp;
    memcpy(stamp.bytes, &value, EXTENDED80_BYTES);
    return stamp;
}

#ifdef __cplusplus
}
#endif

#endif
