// Runs of frames between the ring's slots and interleaved samples, for the
// export and the interleaved writers, in every form this build has:
//
//   plain   the reference conversions of sb_convert.h, sample by sample
//   sse2    four samples a vector (x86 builds: every x86 target has SSE2)
//   avx2    sse2, with the 8-bit export eight samples a vector
//           (sb_spans_avx2.cpp)
//   avx512  avx2, with three channels sixteen samples a vector, stored with
//           masks (sb_spans_avx512.cpp)
//
// The last two are built for x86-64 outside Windows and used where the
// processor has their instructions.
//
// Every form gives exactly what the plain one gives, sample for sample: the
// unit tests run each form this processor has over every layout, and every
// 8- and 16-bit value. C++ only.
//
// A slot holds four floats; a run of `count` slots from `slots` on is read or
// written as `count` frames of `channels` (1 to 4) interleaved samples. The
// vector forms gather vectors of samples from (or scatter them to) whole
// groups of slots, convert, and store; the frames left over go one sample at
// a time.
#ifndef TOLVANE_MESSAGING_SB_SPANS_H
#define TOLVANE_MESSAGING_SB_SPANS_H

#include <cstdint>

// One sample width of a stream, with its writer (interleaved samples, at any
// alignment, into channels 0 to channels-1 of the slots; the slots' other
// channels are not touched) and its exporter (slots to interleaved samples at
// any alignment: 8-bit unsigned, 16-bit little-endian signed, 32-bit words as
// they are).
struct SbWidth {
    int32_t bits;
    int32_t bytes;
    void (*write)(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);
    void (*export_to)(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);
};

// One form of the conversions: the 8-, 16- and 32-bit widths, in that order.
struct SbSpanForm {
    const char *name;
    SbWidth widths[3];
};

// The forms this build has and this processor runs, the plain one first and
// the fastest last; *count receives how many.
const SbSpanForm *sb_span_forms(int32_t *count);

// The entry of `bits` (8, 16 or 32) in the fastest form; nullptr for any
// other width.
const SbWidth *sb_width_of(int32_t bits);

// The float form of the 8-bit export, which the vector forms share. The
// reference rounds v = (x + 1) * 127 once to float, from double, and
// truncates it. In float alone,
//
//   z = x * SB_U8_SCALE + SB_U8_OFFSET, held at 0.5 or more (NaN gives 0.5)
//
// is 1 + v/256 on a grid of 2^-15 of v: its bits are 0x3F800000 + v * 2^15,
// so bits >> 15 is SB_U8_WORD_BIAS + the byte (less below z = 1, 0x8000 or
// more from z = 2 on: 0 and 255 once the bias is taken off with saturation).
// The product and the sum round at most 5/8 of a step away from v, and v's
// own rounding to float lies within 1/4 of one: the truncations differ only
// where z lands on a whole number while v lies below it, which the low bits
// show (bits & SB_U8_NEAR_BITS is 0). A group of samples with such a one goes
// through the double form instead, as the reference computes it; silence and
// full scale are such values. The tests check the forms around every step of
// the result and over bit patterns spread through all the floats.
inline constexpr float SB_U8_SCALE = 127.0f / 256.0f;
inline constexpr float SB_U8_OFFSET = 383.0f / 256.0f;
inline constexpr int32_t SB_U8_NEAR_BITS = 0x7FFF;
inline constexpr int16_t SB_U8_WORD_BIAS = 0x7F00;

// The SSE2 form's 8- and 16-bit conversions, which the wider forms leave the
// frames of a run's end and other layouts to (x86 builds only).
void sb_slots_to_u8_sse2(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);
void sb_slots_to_s16_sse2(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);
void sb_u8_to_slots_sse2(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);
void sb_s16_to_slots_sse2(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);

#endif
