// The AVX-512 form for three channels: four slots are one vector of sixteen
// floats, channel 3 of each in lanes 3, 7, 11 and 15. The export converts the
// whole vector and keeps the lanes of channels 0 to 2; the writers spread
// twelve samples over those lanes and store them with a mask, so channel 3
// is never written. Loads and stores of the interleaved samples are masked
// to their twelve samples: nothing beyond a run is read or written.
//
// Only the functions marked SB_AVX512 use AVX-512; sb_spans.cpp asks
// sb_avx512_usable() before it hands them a run. Every other channel count,
// and a group of four slots with a sample near a step of the 8-bit result,
// goes through the narrower forms.

#include "messaging/sb_spans_avx512.h"

#include <immintrin.h>

#include "messaging/sb_spans.h"
#include "messaging/sb_spans_avx2.h"

#define SB_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

namespace {

constexpr __mmask16 kThreeOfFour = 0x7777;  // channels 0 to 2 of four slots
constexpr __mmask16 kTwelve = 0x0FFF;       // twelve samples

// The lanes of channels 0 to 2 first, in order; and back.
SB_AVX512 inline __m512i sb_avx512__kept()
{
    return _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15);
}

SB_AVX512 inline __m512i sb_avx512__spread()
{
    return _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
}

// Groups of four slots; returns the slots they cover.
SB_AVX512 int32_t sb_avx512__u8_groups(const float (*slots)[4], int32_t count, uint8_t *out)
{
    int32_t done = 0;
    for (uint8_t *to = out; done + 4 <= count; done += 4, to += 12) {
        const __m512 z = _mm512_max_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(slots[done]),
                                                                   _mm512_set1_ps(SB_U8_SCALE)),
                                                     _mm512_set1_ps(SB_U8_OFFSET)),
                                       _mm512_set1_ps(0.5f));
        const __m512i bits = _mm512_castps_si512(z);
        if (_mm512_mask_test_epi32_mask(kThreeOfFour, bits, _mm512_set1_epi32(SB_U8_NEAR_BITS)) != kThreeOfFour) {
            sb_slots_to_u8_sse2(slots + done, 4, 3, to);  // a sample near a whole value: the double form
            continue;
        }
        const __m512i byte = _mm512_max_epi32(
            _mm512_sub_epi32(_mm512_srai_epi32(bits, 15), _mm512_set1_epi32(SB_U8_WORD_BIAS)), _mm512_setzero_si512());
        _mm_mask_storeu_epi8(to, kTwelve, _mm512_cvtusepi32_epi8(_mm512_permutexvar_epi32(sb_avx512__kept(), byte)));
    }
    return done;
}

SB_AVX512 int32_t sb_avx512__s16_groups(const float (*slots)[4], int32_t count, uint8_t *out)
{
    int32_t done = 0;
    const __m512 scale = _mm512_set1_ps(32767.0f);
    for (uint8_t *to = out; done + 4 <= count; done += 4, to += 24) {
        // As the SSE2 form: min keeps a NaN, max then turns it into -32767.
        const __m512 v = _mm512_mul_ps(_mm512_loadu_ps(slots[done]), scale);
        const __m512i words = _mm512_cvttps_epi32(_mm512_max_ps(_mm512_min_ps(scale, v), _mm512_set1_ps(-32767.0f)));
        _mm256_mask_storeu_epi16(to, kTwelve,
                                 _mm512_cvtsepi32_epi16(_mm512_permutexvar_epi32(sb_avx512__kept(), words)));
    }
    return done;
}

SB_AVX512 int32_t sb_avx512__from_u8_groups(const uint8_t *in, int32_t count, float (*slots)[4])
{
    int32_t done = 0;
    for (const uint8_t *from = in; done + 4 <= count; done += 4, from += 12) {
        // 0x47800000 + b is 65536 + b / 128: less 65537, (b - 128) / 128.
        const __m512i words = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(kTwelve, from));
        const __m512 value = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_or_si512(words, _mm512_set1_epi32(0x47800000))),
                                           _mm512_set1_ps(65537.0f));
        _mm512_mask_storeu_ps(slots[done], kThreeOfFour, _mm512_permutexvar_ps(sb_avx512__spread(), value));
    }
    return done;
}

SB_AVX512 int32_t sb_avx512__from_s16_groups(const uint8_t *in, int32_t count, float (*slots)[4])
{
    int32_t done = 0;
    for (const uint8_t *from = in; done + 4 <= count; done += 4, from += 24) {
        // As the SSE2 form: a = s / 32768 from the bits of 256 + (s + 32768) / 32768, then a + a / 32767.
        const __m256i shorts = _mm256_xor_si256(_mm256_maskz_loadu_epi16(kTwelve, from), _mm256_set1_epi16(-32768));
        const __m512i bits = _mm512_or_si512(_mm512_cvtepu16_epi32(shorts), _mm512_set1_epi32(0x43800000));
        const __m512 a = _mm512_sub_ps(_mm512_castsi512_ps(bits), _mm512_set1_ps(257.0f));
        const __m512 value = _mm512_add_ps(a, _mm512_mul_ps(a, _mm512_set1_ps(static_cast<float>(1.0 / 32767.0))));
        _mm512_mask_storeu_ps(slots[done], kThreeOfFour, _mm512_permutexvar_ps(sb_avx512__spread(), value));
    }
    return done;
}

}  // namespace

bool sb_avx512_usable()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}

void sb_slots_to_u8_avx512(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    if (channels != 3) {
        sb_slots_to_u8_avx2(slots, count, channels, out);
        return;
    }
    const int32_t done = sb_avx512__u8_groups(slots, count, out);
    sb_slots_to_u8_sse2(slots + done, count - done, 3, out + 3 * static_cast<size_t>(done));
}

void sb_slots_to_s16_avx512(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    const int32_t done = channels == 3 ? sb_avx512__s16_groups(slots, count, out) : 0;
    sb_slots_to_s16_sse2(slots + done, count - done, channels, out + 2 * static_cast<size_t>(done) * channels);
}

void sb_u8_to_slots_avx512(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    const int32_t done = channels == 3 ? sb_avx512__from_u8_groups(in, count, slots) : 0;
    sb_u8_to_slots_sse2(in + static_cast<size_t>(done) * channels, count - done, channels, slots + done);
}

void sb_s16_to_slots_avx512(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    const int32_t done = channels == 3 ? sb_avx512__from_s16_groups(in, count, slots) : 0;
    sb_s16_to_slots_sse2(in + 2 * static_cast<size_t>(done) * channels, count - done, channels, slots + done);
}
