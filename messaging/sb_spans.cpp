// The plain and SSE2 forms of the runs of frames, and the table of forms; see
// sb_spans.h. The AVX2 and AVX-512 forms are in sb_spans_avx2.cpp and
// sb_spans_avx512.cpp.
//
// Slots and vectors, by channel count (a..d are slots, a0 is channel 0 of a):
//
//   4 channels  one slot a vector        a0 a1 a2 a3
//   2 channels  two slots a vector       a0 a1 b0 b1
//   1 channel   four slots a vector      a0 b0 c0 d0
//   3 channels  four slots, three vectors  a0 a1 a2 b0 | b1 b2 c0 c1 | c2 d0 d1 d2

#include "messaging/sb_spans.h"

#include <cstring>
#include <type_traits>

#include "messaging/sb_convert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define SB_SPANS_SSE2 1
#else
#define SB_SPANS_SSE2 0
#endif

#if defined(TOLVANE_SPANS_AVX2)
#include "messaging/sb_spans_avx2.h"
#include "messaging/sb_spans_avx512.h"
#endif

namespace {

size_t sb_spans__frame_floats(int32_t slot, int32_t channels)
{
    return static_cast<size_t>(slot) * static_cast<size_t>(channels);
}

// ---- Sample by sample: the plain form, and every vector form's last frames ---

void sb_spans__u8_from(const float (*slots)[4], int32_t first, int32_t count, int32_t channels, uint8_t *out)
{
    for (int32_t i = first; i < count; ++i) {
        for (int32_t c = 0; c < channels; ++c) {
            out[sb_spans__frame_floats(i, channels) + c] = sb_float_to_u8(slots[i][c]);
        }
    }
}

void sb_spans__s16_from(const float (*slots)[4], int32_t first, int32_t count, int32_t channels, uint8_t *out)
{
    for (int32_t i = first; i < count; ++i) {
        for (int32_t c = 0; c < channels; ++c) {
            sb_store_s16(out + 2 * (sb_spans__frame_floats(i, channels) + c), sb_float_to_s16(slots[i][c]));
        }
    }
}

void sb_spans__f32_from(const float (*slots)[4], int32_t first, int32_t count, int32_t channels, uint8_t *out)
{
    for (int32_t i = first; i < count; ++i) {
        std::memcpy(out + 4 * sb_spans__frame_floats(i, channels), slots[i], static_cast<size_t>(channels) * 4);
    }
}

void sb_spans__u8_into(const uint8_t *in, int32_t first, int32_t count, int32_t channels, float (*slots)[4])
{
    for (int32_t i = first; i < count; ++i) {
        for (int32_t c = 0; c < channels; ++c) {
            slots[i][c] = sb_u8_to_float(in[sb_spans__frame_floats(i, channels) + c]);
        }
    }
}

void sb_spans__s16_into(const uint8_t *in, int32_t first, int32_t count, int32_t channels, float (*slots)[4])
{
    for (int32_t i = first; i < count; ++i) {
        for (int32_t c = 0; c < channels; ++c) {
            slots[i][c] = sb_s16_to_float(sb_load_s16(in + 2 * (sb_spans__frame_floats(i, channels) + c)));
        }
    }
}

void sb_spans__f32_into(const uint8_t *in, int32_t first, int32_t count, int32_t channels, float (*slots)[4])
{
    for (int32_t i = first; i < count; ++i) {
        std::memcpy(slots[i], in + 4 * sb_spans__frame_floats(i, channels), static_cast<size_t>(channels) * 4);
    }
}

void sb_spans__plain_to_u8(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    sb_spans__u8_from(slots, 0, count, channels, out);
}

void sb_spans__plain_to_s16(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    sb_spans__s16_from(slots, 0, count, channels, out);
}

void sb_spans__plain_to_f32(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    sb_spans__f32_from(slots, 0, count, channels, out);
}

void sb_spans__plain_from_u8(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    sb_spans__u8_into(in, 0, count, channels, slots);
}

void sb_spans__plain_from_s16(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    sb_spans__s16_into(in, 0, count, channels, slots);
}

void sb_spans__plain_from_f32(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    sb_spans__f32_into(in, 0, count, channels, slots);
}

#if SB_SPANS_SSE2

// ---- Gathering and scattering ----------------------------------------------

// Four samples of one vector, as the ring's layout gives them: the vector at
// `index` of a run of frames with 1, 2 or 4 channels.
inline __m128 sb_spans__vector_at(const float (*slots)[4], int32_t channels, int32_t index)
{
    if (channels == 4) {
        return _mm_loadu_ps(slots[index]);
    }
    if (channels == 2) {
        return _mm_movelh_ps(_mm_loadu_ps(slots[2 * index]), _mm_loadu_ps(slots[2 * index + 1]));
    }
    const float(*s)[4] = slots + 4 * index;
    return _mm_movelh_ps(_mm_unpacklo_ps(_mm_loadu_ps(s[0]), _mm_loadu_ps(s[1])),
                         _mm_unpacklo_ps(_mm_loadu_ps(s[2]), _mm_loadu_ps(s[3])));
}

// The three vectors of four slots of three channels.
inline void sb_spans__three_at(const float (*slots)[4], __m128 &v0, __m128 &v1, __m128 &v2)
{
    const __m128 a = _mm_loadu_ps(slots[0]);
    const __m128 b = _mm_loadu_ps(slots[1]);
    const __m128 c = _mm_loadu_ps(slots[2]);
    const __m128 d = _mm_loadu_ps(slots[3]);
    const __m128 a2b0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2));  // a2 a2 b0 b0
    const __m128 c2d0 = _mm_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 2, 2));  // c2 c2 d0 d0
    v0 = _mm_shuffle_ps(a, a2b0, _MM_SHUFFLE(2, 0, 1, 0));              // a0 a1 a2 b0
    v1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 2, 1));                 // b1 b2 c0 c1
    v2 = _mm_shuffle_ps(c2d0, d, _MM_SHUFFLE(2, 1, 2, 0));              // c2 d0 d1 d2
}

// body(layout) with the channel count (1, 2 or 4) as a constant, layout.value,
// so that each loop is compiled for its own layout.
template <typename Body>
inline auto sb_spans__for_layout(int32_t channels, Body body)
{
    if (channels == 1) {
        return body(std::integral_constant<int32_t, 1>{});
    }
    if (channels == 2) {
        return body(std::integral_constant<int32_t, 2>{});
    }
    return body(std::integral_constant<int32_t, 4>{});
}

// Stores one vector into the slots of its group (1, 2 or 4 channels),
// writing only channels 0 to channels-1 of each.
inline void sb_spans__put(float (*slots)[4], int32_t channels, __m128 v)
{
    if (channels == 4) {
        _mm_storeu_ps(slots[0], v);
    } else if (channels == 2) {  // a0 a1 b0 b1
        _mm_storel_pi(reinterpret_cast<__m64 *>(slots[0]), v);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(slots[1]), v);
    } else {  // a0 b0 c0 d0
        _mm_store_ss(&slots[0][0], v);
        _mm_store_ss(&slots[1][0], _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
        _mm_store_ss(&slots[2][0], _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2)));
        _mm_store_ss(&slots[3][0], _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
    }
}

// Stores three vectors into channels 0 to 2 of four slots.
inline void sb_spans__put_three(float (*slots)[4], __m128 v0, __m128 v1, __m128 v2)
{
    // a0 a1 a2 b0 | b1 b2 c0 c1 | c2 d0 d1 d2
    _mm_storel_pi(reinterpret_cast<__m64 *>(slots[0]), v0);
    _mm_store_ss(&slots[0][2], _mm_movehl_ps(v0, v0));
    _mm_store_ss(&slots[1][0], _mm_shuffle_ps(v0, v0, _MM_SHUFFLE(3, 3, 3, 3)));
    _mm_storel_pi(reinterpret_cast<__m64 *>(&slots[1][1]), v1);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(slots[2]), v1);
    _mm_store_ss(&slots[2][2], v2);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(slots[3]), _mm_shuffle_ps(v2, v2, _MM_SHUFFLE(2, 1, 0, 0)));
    _mm_store_ss(&slots[3][2], _mm_shuffle_ps(v2, v2, _MM_SHUFFLE(3, 3, 3, 3)));
}

// ---- float -> 8 bits: the float form and its check, see sb_spans.h --------

// Four samples: SB_U8_WORD_BIAS + the byte in each 32-bit word (before saturation),
// and their low bits, 0 where a sample lies too near a whole value.
inline __m128i sb_spans__u8_words(__m128 x, __m128i &low)
{
    const __m128 z = _mm_max_ps(_mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(SB_U8_SCALE)), _mm_set1_ps(SB_U8_OFFSET)),
                                _mm_set1_ps(0.5f));
    const __m128i bits = _mm_castps_si128(z);
    low = _mm_and_si128(bits, _mm_set1_epi32(SB_U8_NEAR_BITS));
    return _mm_srai_epi32(bits, 15);
}

// The same words as the reference computes them: (x + 1) * 127 in double,
// two lanes an operation, held to [0, 255] (min keeps a NaN, max then turns
// it into 0), truncated, SB_U8_WORD_BIAS added.
inline __m128i sb_spans__u8_words_exact(__m128 x)
{
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d scale = _mm_set1_pd(127.0);
    const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(_mm_cvtps_pd(x), one), scale)),
                                   _mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), one), scale)));
    const __m128i byte = _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(_mm_set1_ps(255.0f), v), _mm_setzero_ps()));
    return _mm_add_epi32(byte, _mm_set1_epi32(SB_U8_WORD_BIAS));
}

// Sixteen bytes of four vectors, in order.
inline __m128i sb_spans__u8_sixteen(__m128 v0, __m128 v1, __m128 v2, __m128 v3)
{
    __m128i l0, l1, l2, l3;
    __m128i w0 = sb_spans__u8_words(v0, l0);
    __m128i w1 = sb_spans__u8_words(v1, l1);
    __m128i w2 = sb_spans__u8_words(v2, l2);
    __m128i w3 = sb_spans__u8_words(v3, l3);
    // The low bits are below 0x8000: packed and compared as 16-bit words.
    const __m128i low = _mm_min_epi16(_mm_packs_epi32(l0, l1), _mm_packs_epi32(l2, l3));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(low, _mm_setzero_si128())) != 0) {
        w0 = sb_spans__u8_words_exact(v0);
        w1 = sb_spans__u8_words_exact(v1);
        w2 = sb_spans__u8_words_exact(v2);
        w3 = sb_spans__u8_words_exact(v3);
    }
    const __m128i offset = _mm_set1_epi16(SB_U8_WORD_BIAS);
    return _mm_packus_epi16(_mm_subs_epi16(_mm_packs_epi32(w0, w1), offset),
                            _mm_subs_epi16(_mm_packs_epi32(w2, w3), offset));
}

// ---- float -> 16 bits -------------------------------------------------------
//
// x * 32767 is exact before its one rounding in float as in double (24 by 15
// bits), so a float multiply equals the reference. min(32767, v) keeps a NaN,
// max(v, -32767) then turns it into -32767.

__m128i sb_spans__s16_words(__m128 x)
{
    const __m128 scale = _mm_set1_ps(32767.0f);
    const __m128 v = _mm_mul_ps(x, scale);
    return _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(scale, v), _mm_set1_ps(-32767.0f)));
}

// ---- 8 and 16 bits -> float -----------------------------------------------
//
// Both from the bits of a float: 0x47800000 + b is 65536 + b / 128, and
// 0x43800000 + (s + 32768) is 256 + (s + 32768) / 32768, so one exact
// subtraction gives (b - 128) / 128 and s / 32768.

// Sixteen bytes, (b - 128) * 2^-7 each (exact), as four vectors.
inline void sb_spans__floats_of_u8(const uint8_t *in, __m128 &v0, __m128 &v1, __m128 &v2, __m128 &v3)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i low = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
    const __m128i high = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
    const __m128i exponent = _mm_set1_epi16(0x4780);
    const __m128 bias = _mm_set1_ps(65537.0f);
    v0 = _mm_sub_ps(_mm_castsi128_ps(_mm_unpacklo_epi16(low, exponent)), bias);
    v1 = _mm_sub_ps(_mm_castsi128_ps(_mm_unpackhi_epi16(low, exponent)), bias);
    v2 = _mm_sub_ps(_mm_castsi128_ps(_mm_unpacklo_epi16(high, exponent)), bias);
    v3 = _mm_sub_ps(_mm_castsi128_ps(_mm_unpackhi_epi16(high, exponent)), bias);
}

// s / 32767 = a + a / 32767 with a = s / 32768; a + a times the float nearest
// 1/32767, rounded in float at each step, is the reference's s times the
// double 1/32767 rounded once to float, for every 16-bit value (the tests
// check them all).
inline __m128 sb_spans__s16_value(__m128i bits)
{
    const __m128 a = _mm_sub_ps(_mm_castsi128_ps(bits), _mm_set1_ps(257.0f));
    return _mm_add_ps(a, _mm_mul_ps(a, _mm_set1_ps(static_cast<float>(1.0 / 32767.0))));
}

// Eight 16-bit samples as two vectors.
inline void sb_spans__floats_of_s16(const uint8_t *in, __m128 &v0, __m128 &v1)
{
    const __m128i shorts =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), _mm_set1_epi16(-32768));
    const __m128i exponent = _mm_set1_epi16(0x4380);
    v0 = sb_spans__s16_value(_mm_unpacklo_epi16(shorts, exponent));
    v1 = sb_spans__s16_value(_mm_unpackhi_epi16(shorts, exponent));
}

#endif  // SB_SPANS_SSE2

}  // namespace

#if SB_SPANS_SSE2

void sb_slots_to_u8_sse2(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    int32_t done = 0;
    uint8_t *to = out;
    if (channels == 3) {
        for (; done + 4 <= count; done += 4, to += 12) {  // twelve samples
            __m128 v0, v1, v2;
            sb_spans__three_at(slots + done, v0, v1, v2);
            const __m128i bytes = sb_spans__u8_sixteen(v0, v1, v2, v2);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(to), bytes);
            const int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
            std::memcpy(to + 8, &last, 4);
        }
    } else {
        sb_spans__for_layout(channels, [&](auto layout) {
            constexpr int32_t c = layout.value;
            for (; done + 16 / c <= count; done += 16 / c, to += 16) {  // sixteen samples
                const float(*s)[4] = slots + done;
                const __m128i bytes = sb_spans__u8_sixteen(sb_spans__vector_at(s, c, 0), sb_spans__vector_at(s, c, 1),
                                                           sb_spans__vector_at(s, c, 2), sb_spans__vector_at(s, c, 3));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(to), bytes);
            }
        });
    }
    sb_spans__u8_from(slots, done, count, channels, out);
}

void sb_slots_to_s16_sse2(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    int32_t done = 0;
    uint8_t *to = out;
    if (channels == 3) {
        for (; done + 4 <= count; done += 4, to += 24) {  // twelve samples
            __m128 v0, v1, v2;
            sb_spans__three_at(slots + done, v0, v1, v2);
            const __m128i words = sb_spans__s16_words(v2);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to),
                             _mm_packs_epi32(sb_spans__s16_words(v0), sb_spans__s16_words(v1)));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 16), _mm_packs_epi32(words, words));
        }
    } else {
        sb_spans__for_layout(channels, [&](auto layout) {
            constexpr int32_t c = layout.value;
            for (; done + 8 / c <= count; done += 8 / c, to += 16) {  // eight samples
                const __m128 low = sb_spans__vector_at(slots + done, c, 0);
                const __m128 high = sb_spans__vector_at(slots + done, c, 1);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(to),
                                 _mm_packs_epi32(sb_spans__s16_words(low), sb_spans__s16_words(high)));
            }
        });
    }
    sb_spans__s16_from(slots, done, count, channels, out);
}

namespace {

void sb_spans__sse2_to_f32(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    if (channels == 4) {
        if (count > 0) {
            std::memcpy(out, slots, static_cast<size_t>(count) * 16);
        }
        return;
    }
    // Moves keep every bit, NaNs included.
    int32_t done = 0;
    auto *to = reinterpret_cast<float *>(out);
    if (channels == 3) {
        for (; done + 4 <= count; done += 4, to += 12) {
            __m128 v0, v1, v2;
            sb_spans__three_at(slots + done, v0, v1, v2);
            _mm_storeu_ps(to, v0);
            _mm_storeu_ps(to + 4, v1);
            _mm_storeu_ps(to + 8, v2);
        }
    } else {
        sb_spans__for_layout(channels, [&](auto layout) {
            constexpr int32_t c = layout.value;
            for (; done + 4 / c <= count; done += 4 / c, to += 4) {
                _mm_storeu_ps(to, sb_spans__vector_at(slots + done, c, 0));
            }
        });
    }
    sb_spans__f32_from(slots, done, count, channels, out);
}

}  // namespace

// The writers take sixteen bytes at a time: four vectors of 8-bit samples,
// two of 16-bit ones, stored group after group; three channels take three
// such loads for four (8 bits) or two (16 bits) groups of four slots.

void sb_u8_to_slots_sse2(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    int32_t done = 0;
    const uint8_t *from = in;
    if (channels == 3) {
        __m128 v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11;
        for (; done + 16 <= count; done += 16, from += 48) {
            sb_spans__floats_of_u8(from, v0, v1, v2, v3);
            sb_spans__floats_of_u8(from + 16, v4, v5, v6, v7);
            sb_spans__floats_of_u8(from + 32, v8, v9, v10, v11);
            sb_spans__put_three(slots + done, v0, v1, v2);
            sb_spans__put_three(slots + done + 4, v3, v4, v5);
            sb_spans__put_three(slots + done + 8, v6, v7, v8);
            sb_spans__put_three(slots + done + 12, v9, v10, v11);
        }
    } else {
        sb_spans__for_layout(channels, [&](auto layout) {
            constexpr int32_t c = layout.value;
            constexpr int32_t group = 4 / c;  // slots a vector fills
            for (; done + 4 * group <= count; done += 4 * group, from += 16) {
                __m128 v0, v1, v2, v3;
                sb_spans__floats_of_u8(from, v0, v1, v2, v3);
                sb_spans__put(slots + done, c, v0);
                sb_spans__put(slots + done + group, c, v1);
                sb_spans__put(slots + done + 2 * group, c, v2);
                sb_spans__put(slots + done + 3 * group, c, v3);
            }
        });
    }
    sb_spans__u8_into(in, done, count, channels, slots);
}

void sb_s16_to_slots_sse2(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    int32_t done = 0;
    const uint8_t *from = in;
    if (channels == 3) {
        __m128 v0, v1, v2, v3, v4, v5;
        for (; done + 8 <= count; done += 8, from += 48) {
            sb_spans__floats_of_s16(from, v0, v1);
            sb_spans__floats_of_s16(from + 16, v2, v3);
            sb_spans__floats_of_s16(from + 32, v4, v5);
            sb_spans__put_three(slots + done, v0, v1, v2);
            sb_spans__put_three(slots + done + 4, v3, v4, v5);
        }
    } else {
        sb_spans__for_layout(channels, [&](auto layout) {
            constexpr int32_t c = layout.value;
            constexpr int32_t group = 4 / c;
            for (; done + 2 * group <= count; done += 2 * group, from += 16) {
                __m128 v0, v1;
                sb_spans__floats_of_s16(from, v0, v1);
                sb_spans__put(slots + done, c, v0);
                sb_spans__put(slots + done + group, c, v1);
            }
        });
    }
    sb_spans__s16_into(in, done, count, channels, slots);
}

namespace {

void sb_spans__sse2_from_f32(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    if (channels == 4) {
        if (count > 0) {  // an empty run may come with no data at all
            std::memcpy(slots, in, static_cast<size_t>(count) * 16);
        }
        return;
    }
    int32_t done = 0;
    const uint8_t *from = in;
    const auto words = [&](int32_t k) {  // the words as they are
        return _mm_loadu_ps(reinterpret_cast<const float *>(from + 16 * k));
    };
    if (channels == 3) {
        for (; done + 4 <= count; done += 4, from += 48) {
            sb_spans__put_three(slots + done, words(0), words(1), words(2));
        }
    } else {
        sb_spans__for_layout(channels, [&](auto layout) {
            constexpr int32_t c = layout.value;
            for (; done + 4 / c <= count; done += 4 / c, from += 16) {
                sb_spans__put(slots + done, c, words(0));
            }
        });
    }
    sb_spans__f32_into(in, done, count, channels, slots);
}

}  // namespace

#endif  // SB_SPANS_SSE2

namespace {

constexpr SbSpanForm kForms[] = {
    {"plain",
     {{8, 1, sb_spans__plain_from_u8, sb_spans__plain_to_u8},
      {16, 2, sb_spans__plain_from_s16, sb_spans__plain_to_s16},
      {32, 4, sb_spans__plain_from_f32, sb_spans__plain_to_f32}}},
#if SB_SPANS_SSE2
    {"sse2",
     {{8, 1, sb_u8_to_slots_sse2, sb_slots_to_u8_sse2},
      {16, 2, sb_s16_to_slots_sse2, sb_slots_to_s16_sse2},
      {32, 4, sb_spans__sse2_from_f32, sb_spans__sse2_to_f32}}},
#endif
#if defined(TOLVANE_SPANS_AVX2)
    {"avx2",
     {{8, 1, sb_u8_to_slots_sse2, sb_slots_to_u8_avx2},
      {16, 2, sb_s16_to_slots_sse2, sb_slots_to_s16_sse2},
      {32, 4, sb_spans__sse2_from_f32, sb_spans__sse2_to_f32}}},
    {"avx512",
     {{8, 1, sb_u8_to_slots_avx512, sb_slots_to_u8_avx512},
      {16, 2, sb_s16_to_slots_avx512, sb_slots_to_s16_avx512},
      {32, 4, sb_spans__sse2_from_f32, sb_spans__sse2_to_f32}}},
#endif
};

constexpr int32_t kFormCount = static_cast<int32_t>(sizeof kForms / sizeof kForms[0]);

// The forms the processor runs, a prefix of kForms: without AVX2 neither of
// the last two, without AVX-512 not the last. Asked once.
int32_t sb_spans__usable_forms()
{
#if defined(TOLVANE_SPANS_AVX2)
    static const int32_t usable = !sb_avx2_usable() ? kFormCount - 2 : !sb_avx512_usable() ? kFormCount - 1 : kFormCount;
    return usable;
#else
    return kFormCount;
#endif
}

}  // namespace

const SbSpanForm *sb_span_forms(int32_t *count)
{
    *count = sb_spans__usable_forms();
    return kForms;
}

const SbWidth *sb_width_of(int32_t bits)
{
    for (const SbWidth &width : kForms[sb_spans__usable_forms() - 1].widths) {
        if (width.bits == bits) {
            return &width;
        }
    }
    return nullptr;
}
