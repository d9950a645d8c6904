// Sample conversions between the ring's float samples and the interleaved
// encodings of the data part, in their plain reference form (C++ only).
// Every faster form elsewhere must give exactly these results.
#ifndef TOLVANE_MESSAGING_SB_CONVERT_H
#define TOLVANE_MESSAGING_SB_CONVERT_H

#include <cstdint>
#include <cstring>

// 8 bits unsigned -> float: (b - 128) / 128, exact. 0 -> -1.0, 255 -> 0.9921875.
inline float sb_u8_to_float(uint8_t sample)
{
    return static_cast<float>(static_cast<int32_t>(sample) - 128) * 0.0078125f;
}

// 16 bits signed -> float: s times the double 1/32767, rounded once to float.
// 32767 -> 1.0, -32768 -> -1.0000305 (full scale is +-32767, not 32768).
inline float sb_s16_to_float(int16_t sample)
{
    return static_cast<float>(static_cast<double>(sample) * (1.0 / 32767.0));
}

// float -> 8 bits unsigned. v = (x + 1) * 127 rounded to float: the product is
// exact in double for every float |x| >= 2^-22, so this rounds once. v is held
// to [0, 255] (NaN becomes 0) and truncated. 1.0 -> 254, 0.0 -> 127 (the
// writer reads 128 as 0.0), 0.5 -> 190.
inline uint8_t sb_float_to_u8(float sample)
{
    float v = static_cast<float>((static_cast<double>(sample) + 1.0) * 127.0);
    if (v > 255.0f) {
        v = 255.0f;
    }
    if (!(v >= 0.0f)) {
        v = 0.0f;
    }
    return static_cast<uint8_t>(v);
}

// float -> 16 bits signed. v = x * 32767 rounded to float (exact in double,
// so one rounding), held to [-32767, 32767] (NaN becomes -32767), truncated.
// The lower limit is -32767, keeping the scale symmetric.
inline int16_t sb_float_to_s16(float sample)
{
    float v = static_cast<float>(static_cast<double>(sample) * 32767.0);
    if (v > 32767.0f) {
        v = 32767.0f;
    }
    if (!(v >= -32767.0f)) {
        v = -32767.0f;
    }
    return static_cast<int16_t>(v);
}

// 16-bit loads and stores at any alignment, in the target's order: every
// target we build for is little-endian, as the data part is.
inline int16_t sb_load_s16(const uint8_t *bytes)
{
    int16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline void sb_store_s16(uint8_t *bytes, int16_t value)
{
    std::memcpy(bytes, &value, sizeof value);
}

#endif
