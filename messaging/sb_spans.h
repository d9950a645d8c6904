// Conversions over runs of samples, with SSE2 (both targets have it), for the
// export and the interleaved writers. Each gives exactly what the reference
// conversions of sb_convert.h give, sample for sample (the unit tests compare
// them over every layout and every 8- and 16-bit value). C++ only.
//
// The ring's slots are four floats; a run of slots is first gathered into (or
// scattered from) interleaved samples of the wanted channel count, and the
// conversion then works on contiguous samples, four at a time.
#ifndef TOLVANE_MESSAGING_SB_SPANS_H
#define TOLVANE_MESSAGING_SB_SPANS_H

#include <cstdint>

// Channels 0 to channels-1 of `count` consecutive slots, interleaved, to `out`
// (count * channels floats; any alignment). Bits as they are.
void sb_gather_slots(const float (*slots)[4], int32_t count, int32_t channels, float *out);

// The reverse: `count` frames of `channels` interleaved 32-bit words (floats,
// any alignment) into channels 0 to channels-1 of consecutive slots; the
// slots' other channels untouched. Bits as they are.
void sb_scatter_slots(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);

// float -> 8-bit unsigned and 16-bit little-endian signed, `count` samples.
void sb_floats_to_u8(const float *in, int32_t count, uint8_t *out);
void sb_floats_to_s16(const float *in, int32_t count, uint8_t *out);

// 8-bit unsigned and 16-bit signed (little-endian, any alignment) -> float.
void sb_u8_to_floats(const uint8_t *in, int32_t count, float *out);
void sb_s16_to_floats(const uint8_t *in, int32_t count, float *out);

#endif
