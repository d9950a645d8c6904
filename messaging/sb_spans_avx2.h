// The AVX2 form of the runs of frames (sb_spans.h): built where the build
// defines TOLVANE_SPANS_AVX2 (x86-64 outside Windows), used where the
// processor has AVX2. C++ only.
#ifndef TOLVANE_MESSAGING_SB_SPANS_AVX2_H
#define TOLVANE_MESSAGING_SB_SPANS_AVX2_H

#include <cstdint>

// true when this processor runs AVX2 (and its system keeps the registers).
bool sb_avx2_usable();

// The 8-bit exporter, eight samples a vector; the frames at a run's end go
// through the SSE2 form.
void sb_slots_to_u8_avx2(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out);

#endif
