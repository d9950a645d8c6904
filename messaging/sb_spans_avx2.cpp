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
//   3 channels  two slots a vector, as four: channel 3 is converted too, and
//               left out of the check and of the bytes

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
    // a0 b0 a1 b1 | e0 f0 e1 f1, and c0 d0 c1 d1 | g0 h0 g1 h1
    const __m256 ab = _mm256_unpacklo_ps(sb_avx2__pair(s[0], s[4]), sb_avx2__pair(s[1], s[5]));
    const __m256 cd = _mm256_unpacklo_ps(sb_avx2__pair(s[2], s[6]), sb_avx2__pair(s[3], s[7]));
    return _mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(1, 0, 1, 0));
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
    const __m256 held = _mm256_max_ps(_mm256_min_ps(_mm256_set1_ps(255.0f), v), _mm256_setzero_ps());
    const __m256i byte = _mm256_cvttps_epi32(held);
    return _mm256_add_epi32(byte, _mm256_set1_epi32(SB_U8_WORD_BIAS));
}

// The bytes of four vectors, each half packed with its like: the four
// samples of the low halves of v0..v3, then those of the high halves.
// `ignored` is nonzero in the 16-bit words of the packed low bits whose
// samples are not exported (the fourth of each slot, for three channels).
SB_AVX2 inline __m256i sb_avx2__u8_packed(__m256 v0, __m256 v1, __m256 v2, __m256 v3, __m256i ignored)
{
    __m256i l0, l1, l2, l3;
    __m256i w0 = sb_avx2__u8_words(v0, l0);
    __m256i w1 = sb_avx2__u8_words(v1, l1);
    __m256i w2 = sb_avx2__u8_words(v2, l2);
    __m256i w3 = sb_avx2__u8_words(v3, l3);
    const __m256i low =
        _mm256_or_si256(_mm256_min_epi16(_mm256_packs_epi32(l0, l1), _mm256_packs_epi32(l2, l3)), ignored);
    const __m256i near = _mm256_cmpeq_epi16(low, _mm256_setzero_si256());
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

// Whole groups of thirty-two samples of 1, 2 or 4 channels; returns the
// slots they cover.
template <int32_t C>
SB_AVX2 int32_t sb_avx2__u8_groups(const float (*slots)[4], int32_t count, uint8_t *out)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);  // the halves' four-byte parts in turn
    int32_t done = 0;
    for (uint8_t *to = out; done + 32 / C <= count; done += 32 / C, to += 32) {
        const float(*s)[4] = slots + done;
        const __m256i bytes = sb_avx2__u8_packed(sb_avx2__vector_at(s, C, 0), sb_avx2__vector_at(s, C, 1),
                                                 sb_avx2__vector_at(s, C, 2), sb_avx2__vector_at(s, C, 3),
                                                 _mm256_setzero_si256());
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), _mm256_permutevar8x32_epi32(bytes, order));
    }
    return done;
}

// Whole groups of eight slots of three channels; returns the slots they cover.
SB_AVX2 int32_t sb_avx2__u8_groups_of_three(const float (*slots)[4], int32_t count, uint8_t *out)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i fourth = _mm256_setr_epi16(0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1);
    // Each half's four slots of four bytes to their first three, then the halves' twelve together.
    const __m256i three = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                           8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i joined = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    int32_t done = 0;
    for (uint8_t *to = out; done + 8 <= count; done += 8, to += 24) {  // twenty-four samples
        const float(*s)[4] = slots + done;
        const __m256i packed = sb_avx2__u8_packed(_mm256_loadu_ps(s[0]), _mm256_loadu_ps(s[2]), _mm256_loadu_ps(s[4]),
                                                  _mm256_loadu_ps(s[6]), fourth);
        const __m256i bytes =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(packed, order), three), joined);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return done;
}

}  // namespace

bool sb_avx2_usable()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void sb_slots_to_u8_avx2(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    int32_t done = 0;
    switch (channels) {
    case 1:
        done = sb_avx2__u8_groups<1>(slots, count, out);
        break;
    case 2:
        done = sb_avx2__u8_groups<2>(slots, count, out);
        break;
    case 3:
        done = sb_avx2__u8_groups_of_three(slots, count, out);
        break;
    default:
        done = sb_avx2__u8_groups<4>(slots, count, out);
        break;
    }
    const size_t frame_bytes = static_cast<size_t>(channels);
    sb_slots_to_u8_sse2(slots + done, count - done, channels, out + static_cast<size_t>(done) * frame_bytes);
}
