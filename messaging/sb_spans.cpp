// Runs of frames with SSE2; see sb_spans.h. A processor without SSE2 takes
// every frame through the scalar conversions, which give the same results.
//
// Slots and vectors, by channel count (a..d are slots, a0 is channel 0 of a):
//
//   4 channels  one slot a vector        a0 a1 a2 a3
//   2 channels  two slots a vector       a0 a1 b0 b1
//   1 channel   four slots a vector      a0 b0 c0 d0
//   3 channels  four slots, three vectors  a0 a1 a2 b0 | b1 b2 c0 c1 | c2 d0 d1 d2

#include "messaging/sb_spans.h"

#include <cstring>

#include "messaging/sb_convert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define SB_SPANS_SSE2 1
#else
#define SB_SPANS_SSE2 0
#endif

namespace {

size_t sb_frame_floats(int32_t slot, int32_t channels)
{
    return static_cast<size_t>(slot) * static_cast<size_t>(channels);
}

#if SB_SPANS_SSE2

// Slots a group of whole vectors covers, by channel count (the table above).
constexpr int32_t kSlotsPerGroup[5] = {0, 4, 2, 4, 1};

// Four samples of one vector, as the ring's layout gives them: the vector at
// `index` of a run of frames with 1, 2 or 4 channels.
inline __m128 sb_vector_at(const float (*slots)[4], int32_t channels, int32_t index)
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

// Calls emit(v) with the vectors of whole groups of slots, in order; returns
// the slots they cover.
template <typename Emit>
int32_t sb_gather(const float (*slots)[4], int32_t count, int32_t channels, Emit emit)
{
    const int32_t group = kSlotsPerGroup[channels];
    int32_t i = 0;
    for (; i + group <= count; i += group) {
        switch (channels) {
        case 4:
            emit(sb_vector_at(slots + i, 4, 0));
            break;
        case 2:
            emit(sb_vector_at(slots + i, 2, 0));
            break;
        case 1:
            emit(sb_vector_at(slots + i, 1, 0));
            break;
        default: {
            const __m128 a = _mm_loadu_ps(slots[i]);
            const __m128 b = _mm_loadu_ps(slots[i + 1]);
            const __m128 c = _mm_loadu_ps(slots[i + 2]);
            const __m128 d = _mm_loadu_ps(slots[i + 3]);
            const __m128 a2b0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2));  // a2 a2 b0 b0
            const __m128 c2d0 = _mm_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 2, 2));  // c2 c2 d0 d0
            emit(_mm_shuffle_ps(a, a2b0, _MM_SHUFFLE(2, 0, 1, 0)));             // a0 a1 a2 b0
            emit(_mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 2, 1)));                // b1 b2 c0 c1
            emit(_mm_shuffle_ps(c2d0, d, _MM_SHUFFLE(2, 1, 2, 0)));             // c2 d0 d1 d2
            break;
        }
        }
    }
    return i;
}

// Stores the vectors that next() gives into whole groups of slots, writing
// only channels 0 to channels-1 of each; returns the slots they cover.
template <typename Next>
int32_t sb_scatter(float (*slots)[4], int32_t count, int32_t channels, Next next)
{
    const int32_t group = kSlotsPerGroup[channels];
    int32_t i = 0;
    for (; i + group <= count; i += group) {
        switch (channels) {
        case 4:
            _mm_storeu_ps(slots[i], next());
            break;
        case 2: {
            const __m128 v = next();  // a0 a1 b0 b1
            _mm_storel_pi(reinterpret_cast<__m64 *>(slots[i]), v);
            _mm_storeh_pi(reinterpret_cast<__m64 *>(slots[i + 1]), v);
            break;
        }
        case 1: {
            const __m128 v = next();  // a0 b0 c0 d0
            _mm_store_ss(&slots[i][0], v);
            _mm_store_ss(&slots[i + 1][0], _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
            _mm_store_ss(&slots[i + 2][0], _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2)));
            _mm_store_ss(&slots[i + 3][0], _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
            break;
        }
        default: {
            const __m128 v0 = next();  // a0 a1 a2 b0
            const __m128 v1 = next();  // b1 b2 c0 c1
            const __m128 v2 = next();  // c2 d0 d1 d2
            _mm_storel_pi(reinterpret_cast<__m64 *>(slots[i]), v0);
            _mm_store_ss(&slots[i][2], _mm_movehl_ps(v0, v0));
            _mm_store_ss(&slots[i + 1][0], _mm_shuffle_ps(v0, v0, _MM_SHUFFLE(3, 3, 3, 3)));
            _mm_storel_pi(reinterpret_cast<__m64 *>(&slots[i + 1][1]), v1);
            _mm_storeh_pi(reinterpret_cast<__m64 *>(slots[i + 2]), v1);
            _mm_store_ss(&slots[i + 2][2], v2);
            _mm_storeh_pi(reinterpret_cast<__m64 *>(slots[i + 3]), _mm_shuffle_ps(v2, v2, _MM_SHUFFLE(2, 1, 0, 0)));
            _mm_store_ss(&slots[i + 3][2], _mm_shuffle_ps(v2, v2, _MM_SHUFFLE(3, 3, 3, 3)));
            break;
        }
        }
    }
    return i;
}

// ---- float -> 8 bits -------------------------------------------------------
//
// (x + 1) * 127 in double, rounded once to float, as the reference does: the
// sum and the product are not exact in float. Two lanes a double operation;
// a float form with an exact fallback near the integers was tried and was no
// faster here.

__m128i sb_u8_words(__m128 x)
{
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d scale = _mm_set1_pd(127.0);
    const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(_mm_cvtps_pd(x), one), scale)),
                                   _mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), one), scale)));
    // min(255, v) keeps a NaN, and max(v, 0) then turns it into 0.
    return _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(_mm_set1_ps(255.0f), v), _mm_setzero_ps()));
}

// ---- float -> 16 bits -------------------------------------------------------
//
// x * 32767 is exact before its one rounding in float as in double (24 by 15
// bits), so a float multiply equals the reference. min(32767, v) keeps a NaN,
// max(v, -32767) then turns it into -32767.

__m128i sb_s16_words(__m128 x)
{
    const __m128 scale = _mm_set1_ps(32767.0f);
    const __m128 v = _mm_mul_ps(x, scale);
    return _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(scale, v), _mm_set1_ps(-32767.0f)));
}

// ---- 8 and 16 bits -> float -----------------------------------------------

// Four bytes: (b - 128) * 2^-7, exact in float.
__m128 sb_floats_of_u8(const uint8_t *in)
{
    int32_t four;
    std::memcpy(&four, in, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i words = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(words, _mm_set1_epi32(128))), _mm_set1_ps(0.0078125f));
}

// Four 16-bit samples: s times the double 1/32767, rounded once to float.
__m128 sb_floats_of_s16(const uint8_t *in)
{
    const __m128i shorts = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
    const __m128i words = _mm_srai_epi32(_mm_unpacklo_epi16(shorts, shorts), 16);
    const __m128d scale = _mm_set1_pd(1.0 / 32767.0);
    const __m128d low = _mm_mul_pd(_mm_cvtepi32_pd(words), scale);
    const __m128d high = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(words, _MM_SHUFFLE(1, 0, 3, 2))), scale);
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

#endif  // SB_SPANS_SSE2

}  // namespace

void sb_slots_to_u8(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    int32_t done = 0;
#if SB_SPANS_SSE2
    uint8_t *to = out;
    done = sb_gather(slots, count, channels, [&](__m128 x) {
        const __m128i words = sb_u8_words(x);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(words, words), words);  // 0 to 255: exact
        const int32_t four = _mm_cvtsi128_si32(bytes);
        std::memcpy(to, &four, 4);
        to += 4;
    });
#endif
    for (int32_t i = done; i < count; ++i) {
        for (int32_t c = 0; c < channels; ++c) {
            out[sb_frame_floats(i, channels) + c] = sb_float_to_u8(slots[i][c]);
        }
    }
}

void sb_slots_to_s16(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    int32_t done = 0;
#if SB_SPANS_SSE2
    uint8_t *to = out;
    if (channels != 3) {
        // Pairs of vectors: eight samples, one store of sixteen bytes.
        const int32_t step = channels == 1 ? 8 : channels == 2 ? 4 : 2;  // slots a pair covers
        for (; done + step <= count; done += step) {
            const __m128 low = sb_vector_at(slots + done, channels, 0);
            const __m128 high = sb_vector_at(slots + done, channels, 1);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_packs_epi32(sb_s16_words(low), sb_s16_words(high)));
            to += 16;
        }
    } else {
        done = sb_gather(slots, count, channels, [&](__m128 x) {
            const __m128i words = sb_s16_words(x);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_packs_epi32(words, words));
            to += 8;
        });
    }
#endif
    for (int32_t i = done; i < count; ++i) {
        for (int32_t c = 0; c < channels; ++c) {
            sb_store_s16(out + 2 * (sb_frame_floats(i, channels) + c), sb_float_to_s16(slots[i][c]));
        }
    }
}

void sb_slots_to_f32(const float (*slots)[4], int32_t count, int32_t channels, uint8_t *out)
{
    if (channels == 4) {
        std::memcpy(out, slots, static_cast<size_t>(count) * 16);
        return;
    }
    int32_t done = 0;
#if SB_SPANS_SSE2
    uint8_t *to = out;
    done = sb_gather(slots, count, channels, [&](__m128 x) {
        _mm_storeu_ps(reinterpret_cast<float *>(to), x);  // moves keep every bit, NaNs included
        to += 16;
    });
#endif
    for (int32_t i = done; i < count; ++i) {
        std::memcpy(out + 4 * sb_frame_floats(i, channels), slots[i], static_cast<size_t>(channels) * 4);
    }
}

void sb_u8_to_slots(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    int32_t done = 0;
#if SB_SPANS_SSE2
    const uint8_t *from = in;
    done = sb_scatter(slots, count, channels, [&] {
        const __m128 v = sb_floats_of_u8(from);
        from += 4;
        return v;
    });
#endif
    for (int32_t i = done; i < count; ++i) {
        for (int32_t c = 0; c < channels; ++c) {
            slots[i][c] = sb_u8_to_float(in[sb_frame_floats(i, channels) + c]);
        }
    }
}

void sb_s16_to_slots(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    int32_t done = 0;
#if SB_SPANS_SSE2
    const uint8_t *from = in;
    done = sb_scatter(slots, count, channels, [&] {
        const __m128 v = sb_floats_of_s16(from);
        from += 8;
        return v;
    });
#endif
    for (int32_t i = done; i < count; ++i) {
        for (int32_t c = 0; c < channels; ++c) {
            slots[i][c] = sb_s16_to_float(sb_load_s16(in + 2 * (sb_frame_floats(i, channels) + c)));
        }
    }
}

void sb_f32_to_slots(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    if (channels == 4) {
        std::memcpy(slots, in, static_cast<size_t>(count) * 16);
        return;
    }
    int32_t done = 0;
#if SB_SPANS_SSE2
    const uint8_t *from = in;
    done = sb_scatter(slots, count, channels, [&] {
        const __m128 v = _mm_loadu_ps(reinterpret_cast<const float *>(from));  // the words as they are
        from += 16;
        return v;
    });
#endif
    for (int32_t i = done; i < count; ++i) {
        std::memcpy(slots[i], in + 4 * sb_frame_floats(i, channels), static_cast<size_t>(channels) * 4);
    }
}

namespace {

constexpr SbWidth kWidths[] = {
    {8, 1, sb_u8_to_slots, sb_slots_to_u8},
    {16, 2, sb_s16_to_slots, sb_slots_to_s16},
    {32, 4, sb_f32_to_slots, sb_slots_to_f32},
};

}  // namespace

const SbWidth *sb_width_of(int32_t bits)
{
    for (const SbWidth &width : kWidths) {
        if (width.bits == bits) {
            return &width;
        }
    }
    return nullptr;
}
