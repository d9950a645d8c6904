// The AVX-512 form of the runs of frames (sb_spans.h), for three channels:
// built where the build defines TOLVANE_SPANS_AVX2 (x86-64 outside Windows),
// used where the processor has AVX-512 F, BW and VL. Other channel counts
// go through the AVX2 and SSE2 forms. C++ only.
#ifndef TOLVANE_MESSAGING_SB_SPANS_AVX512_H
#define TOLVANE_MESSAGING_SB_SPANS_AVX512_H

#include <cstdint>

// true when this processor runs the AVX-512 instructions used here.
bool sb_avx512_usable();

void sb_slots_to_u8_avx512(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);
void sb_slots_to_s16_avx512(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);
void sb_u8_to_slots_avx512(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);
void sb_s16_to_slots_avx512(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4]);

#endif
