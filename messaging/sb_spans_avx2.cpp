// The AVX2 form of the 8-bit export: the float form of sb_spans.h, eight
// samples a vector. Only the functions marked SB_AVX2 use AVX2, so the rest of
// the program runs on any x86-64 processor; sb_spans.cpp asks
// sb_avx2_usable() before it hands them a run.
//
// Slots and vectors (a..h are slots, a0 is channel 0 of a; | parts the two
// halves of a vector):
//
//   4 channels  two slots a vector       a0 a1 a2 a3 | b0 b1 b2 b3
//   2 channels  four slots a vector      a0 a1 b0 b1 | c0 c1 d0 d1
//   1 channel   eight slots a vector     a0 b0 c0 d0 | e0 f0 g0 h0
//   3 channels  eight slots, three vectors, each half as the SSE2 form has it:
//               a0 a1 a2 b0 | e0 e1 e2 f0,  b1 b2 c0 c1 | f1 f2 g0 g1,
//               c2 d0 d1 d2 | g2 h0 h1 h2

#include "messaging/sb_spans_avx2.h"

#include <immintrin.h>

#include "messaging/sb_spans.h"

#define SB_AVX2 __attribute__((target("avx2")))

namespace {

// Two slots as the halves of one vector.
SB_AVX2 inline __m256 sb_avx2__pair(const float *low, const float *high)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

// The vector at `index` of a run of frames with 1, 2 or 4 channels.
SB_AVX2 inline __m256 sb_avx2__vector_at(const float (*slots)[4], int32_t channels, int32_t index)
{
    if (channels == 4) {
        return _mm256_loadu_ps(slots[2 * index]);
    }
    if (channels == 2) {
        const float(*s)[4] = slots + 4 * index;
        return _mm256_shuffle_ps(sb_avx2__pair(s[0], s[2]), sb_avx2__pair(s[1], s[3]), _MM_SHUFFLE(1, 0, 1, 0));
    }
    const float(*s)[4] = slots + 8 * index;
    const __m256 ab = _mm256_unpacklo_ps(sb_avx2__pair(s[0], s[4]), sb_avx2__pair(s[1], s[5]));  // a0 b0 a1 b1 | e0 f0 ..
    const __m256 cd = _mm256_unpacklo_ps(sb_avx2__pair(s[2], s[6]), sb_avx2__pair(s[3], s[7]));  // c0 d0 c1 d1 | g0 h0 ..
    return _mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(1, 0, 1, 0));
}

// The three vectors of eight slots of three channels (the table above).
SB_AVX2 inline void sb_avx2__three_at(const float (*slots)[4], __m256 &v0, __m256 &v1, __m256 &v2)
{
    const __m256 a = sb_avx2__pair(slots[0], slots[4]);
    const __m256 b = sb_avx2__pair(slots[1], slots[5]);
    const __m256 c = sb_avx2__pair(slots[2], slots[6]);
    const __m256 d = sb_avx2__pair(slots[3], slots[7]);
    const __m256 a2b0 = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2));
    const __m256 c2d0 = _mm256_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 2, 2));
    v0 = _mm256_shuffle_ps(a, a2b0, _MM_SHUFFLE(2, 0, 1, 0));
    v1 = _mm256_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 2, 1));
    v2 = _mm256_shuffle_ps(c2d0, d, _MM_SHUFFLE(2, 1, 2, 0));
}

// Eight samples: SB_U8_WORD_BIAS + the byte in each 32-bit word, and the low
// bits that are 0 where a sample lies too near a whole value.
SB_AVX2 inline __m256i sb_avx2__u8_words(__m256 x, __m256i &low)
{
    const __m256 z = _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(SB_U8_SCALE)),
                                                 _mm256_set1_ps(SB_U8_OFFSET)),
                                   _mm256_set1_ps(0.5f));
    const __m256i bits = _mm256_castps_si256(z);
    low = _mm256_and_si256(bits, _mm256_set1_epi32(SB_U8_NEAR_BITS));
    return _mm256_srai_epi32(bits, 15);
}

// The same words as the reference computes them, four lanes of double an
// operation.
SB_AVX2 inline __m128 sb_avx2__u8_values_exact(__m128 x)
{
    const __m256d v = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtps_pd(x), _mm256_set1_pd(1.0)), _mm256_set1_pd(127.0));
    return _mm256_cvtpd_ps(v);
}

SB_AVX2 inline __m256i sb_avx2__u8_words_exact(__m256 x)
{
    const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(sb_avx2__u8_values_exact(_mm256_castps256_ps128(x))),
                                          sb_avx2__u8_values_exact(_mm256_extractf128_ps(x, 1)), 1);
    const __m256i byte = _mm256_cvttps_epi32(_mm256_max_ps(_mm256_min_ps(_mm256_set1_ps(255.0f), v), _mm256_setzero_ps()));
    return _mm256_add_epi32(byte, _mm256_set1_epi32(SB_U8_WORD_BIAS));
}

// The bytes of four vectors, each half packed with its like: the four
// samples of the low halves of v0..v3, then those of the high halves.
SB_AVX2 inline __m256i sb_avx2__u8_packed(__m256 v0, __m256 v1, __m256 v2, __m256 v3)
{
    __m256i l0, l1, l2, l3;
    __m256i w0 = sb_avx2__u8_words(v0, l0);
    __m256i w1 = sb_avx2__u8_words(v1, l1);
    __m256i w2 = sb_avx2__u8_words(v2, l2);
    __m256i w3 = sb_avx2__u8_words(v3, l3);
    const __m256i near = _mm256_cmpeq_epi16(_mm256_min_epi16(_mm256_packs_epi32(l0, l1), _mm256_packs_epi32(l2, l3)),
                                            _mm256_setzero_si256());
    if (!_mm256_testz_si256(near, near)) {
        w0 = sb_avx2__u8_words_exact(v0);
        w1 = sb_avx2__u8_words_exact(v1);
        w2 = sb_avx2__u8_words_exact(v2);
        w3 = sb_avx2__u8_words_exact(v3);
    }
    const __m256i bias = _mm256_set1_epi16(SB_U8_WORD_BIAS);
    return _mm256_packus_epi16(_mm256_subs_epi16(_mm256_packs_epi32(w0, w1), bias),
                               _mm256_subs_epi16(_mm256_packs_epi32(w2, w3), bias));
}

}  // namespace

bool sb_avx2_usable()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

SB_AVX2 void sb_slots_to_u8_avx2(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    int32_t done = 0;
    uint8_t *to = out;
    if (channels == 3) {
        // Four-byte parts of the packed bytes: the halves' first three in order.
        const __m256i order = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
        for (; done + 8 <= count; done += 8) {  // twenty-four samples
            __m256 v0, v1, v2;
            sb_avx2__three_at(slots + done, v0, v1, v2);
            const __m256i bytes = _mm256_permutevar8x32_epi32(sb_avx2__u8_packed(v0, v1, v2, v2), order);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm256_castsi256_si128(bytes));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 16), _mm256_extracti128_si256(bytes, 1));
            to += 24;
        }
    } else {
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        const int32_t group = 32 / channels;  // slots of thirty-two samples
        for (; done + group <= count; done += group) {
            const float(*s)[4] = slots + done;
            const __m256i bytes = sb_avx2__u8_packed(sb_avx2__vector_at(s, channels, 0), sb_avx2__vector_at(s, channels, 1),
                                                     sb_avx2__vector_at(s, channels, 2), sb_avx2__vector_at(s, channels, 3));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), _mm256_permutevar8x32_epi32(bytes, order));
            to += 32;
        }
    }
    sb_slots_to_u8_sse2(slots + done, count - done, channels, to);
}
