// Runs of frames between the ring's slots and interleaved samples, with SSE2
// (both targets have it), for the export and the interleaved writers. Each
// gives exactly what the reference conversions of sb_convert.h give, sample
// for sample: the unit tests compare them over every layout, and every 8- and
// 16-bit value. C++ only.
//
// A slot holds four floats; a run of `count` slots from `slots` on is read or
// written as `count` frames of `channels` (1 to 4) interleaved samples. Vectors
// of four samples are gathered from (or scattered to) whole groups of slots,
// converted, and stored; the frames left over go one sample at a time.
#ifndef TOLVANE_MESSAGING_SB_SPANS_H
#define TOLVANE_MESSAGING_SB_SPANS_H

#include <cstdint>

// Slots to interleaved 8-bit unsigned, 16-bit little-endian signed, or 32-bit
// words (bits as they are). The output may lie at any alignment.
void sb_slots_to_u8(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);
void sb_slots_to_s16(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);
void sb_slots_to_f32(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);

// Interleaved samples (any alignment) to channels 0 to channels-1 of the
// slots; the slots' other channels are not touched.
void sb_u8_to_slots(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);
void sb_s16_to_slots(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);
void sb_f32_to_slots(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);

#endif
