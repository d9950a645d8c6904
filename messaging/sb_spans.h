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

#include "messaging/sb_buffer.h"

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

// The sample widths a stream may carry, each with its writer (interleaved
// samples into slots) and its exporter (slots to interleaved samples).
struct SbWidth {
    int32_t bits;
    int32_t bytes;
    void (*write)(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);
    void (*export_to)(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);
};

// The entry of `bits` (8, 16 or 32); nullptr for any other width.
const SbWidth *sb_width_of(int32_t bits);

// The interleaved writer behind SB_WriteInt8/16/32 and the intake, for a width
// already looked up (sb_buffer.cpp).
int32_t sb_write_interleaved(SampleBuffer *buffer, int32_t frames, int32_t samples_per_frame, const void *data,
                             const SbWidth &width);

#endif
