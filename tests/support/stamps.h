// Stamps in tests: written as their ten bytes (bytes 0..7 the significand,
// 8..9 sign and exponent), compared bit for bit, and shown as bytes when they
// differ.
#ifndef TOLVANE_TESTS_SUPPORT_STAMPS_H
#define TOLVANE_TESTS_SUPPORT_STAMPS_H

#include <cstdio>
#include <cstring>
#include <string>

#include "utils/extended80.h"

inline Extended80 StampBytes(const uint8_t (&bytes)[EXTENDED80_BYTES])
{
    Extended80 stamp;
    std::memcpy(stamp.bytes, bytes, EXTENDED80_BYTES);
    return stamp;
}

inline std::string StampHex(Extended80 stamp)
{
    std::string out;
    char byte[4];
    for (int i = 0; i < EXTENDED80_BYTES; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", stamp.bytes[i]);
        out += byte;
    }
    return out;
}

inline bool SameStamp(Extended80 a, Extended80 b)
{
    return std::memcmp(a.bytes, b.bytes, EXTENDED80_BYTES) == 0;
}

// 1709210096.789 rounded to a 64-bit significand (2024-02-29 12:34:56.789 UTC).
constexpr uint8_t kStamp2024Bytes[EXTENDED80_BYTES] = {0xd9, 0xce, 0xf7, 0x93, 0xe1, 0xf3, 0xc0, 0xcb, 0x1d, 0x40};

#endif
