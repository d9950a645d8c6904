// Runs of samples with SSE2; see sb_spans.h. Each loop handles whole groups
// of four with vectors and the rest with the reference conversion.

#include "messaging/sb_spans.h"

#include <emmintrin.h>

#include <cstring>

#include "messaging/sb_convert.h"

void sb_gather_slots(const float (*slots)[4], int32_t count, int32_t channels, float *out)
{
    int32_t i = 0;
    switch (channels) {
    case 4:
        std::memcpy(out, slots, static_cast<size_t>(count) * 4 * sizeof(float));
        return;
    case 2:
        for (; i + 2 <= count; i += 2) {
            const __m128 a = _mm_loadu_ps(slots[i]);
            const __m128 b = _mm_loadu_ps(slots[i + 1]);
            _mm_storeu_ps(out + 2 * i, _mm_movelh_ps(a, b));  // a0 a1 b0 b1
        }
        break;
    case 1:
        for (; i + 4 <= count; i += 4) {
            const __m128 ab = _mm_unpacklo_ps(_mm_loadu_ps(slots[i]), _mm_loadu_ps(slots[i + 1]));      // a0 b0 a1 b1
            const __m128 cd = _mm_unpacklo_ps(_mm_loadu_ps(slots[i + 2]), _mm_loadu_ps(slots[i + 3]));  // c0 d0 c1 d1
            _mm_storeu_ps(out + i, _mm_movelh_ps(ab, cd));  // a0 b0 c0 d0
        }
        break;
    case 3:
        for (; i + 4 <= count; i += 4) {
            const __m128 a = _mm_loadu_ps(slots[i]);
            const __m128 b = _mm_loadu_ps(slots[i + 1]);
            const __m128 c = _mm_loadu_ps(slots[i + 2]);
            const __m128 d = _mm_loadu_ps(slots[i + 3]);
            const __m128 a2b0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2));  // a2 a2 b0 b0
            const __m128 c2d0 = _mm_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 2, 2));  // c2 c2 d0 d0
            float *to = out + 3 * i;
            _mm_storeu_ps(to, _mm_shuffle_ps(a, a2b0, _MM_SHUFFLE(2, 0, 1, 0)));      // a0 a1 a2 b0
            _mm_storeu_ps(to + 4, _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 2, 1)));     // b1 b2 c0 c1
            _mm_storeu_ps(to + 8, _mm_shuffle_ps(c2d0, d, _MM_SHUFFLE(2, 1, 2, 0)));  // c2 d0 d1 d2
        }
        break;
    default:
        return;
    }
    for (; i < count; ++i) {
        std::memcpy(out + static_cast<size_t>(i) * channels, slots[i], static_cast<size_t>(channels) * sizeof(float));
    }
}

void sb_scatter_slots(const uint8_t *in, int32_t count, int32_t channels, float (*slots)[4])
{
    if (channels == 4) {
        std::memcpy(slots, in, static_cast<size_t>(count) * 4 * sizeof(float));
        return;
    }
    // Byte copies of each frame's samples: the compiler makes them one or two
    // stores, and channels beyond the frame's keep their values.
    const size_t frame_bytes = static_cast<size_t>(channels) * sizeof(float);
    for (int32_t i = 0; i < count; ++i) {
        std::memcpy(slots[i], in + static_cast<size_t>(i) * frame_bytes, frame_bytes);
    }
}

void sb_floats_to_u8(const float *in, int32_t count, uint8_t *out)
{
    // (x + 1) * 127 in double, rounded once to float, as the reference does;
    // then min(255, v) keeps a NaN and max(v, 0) turns it into 0.
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d scale = _mm_set1_pd(127.0);
    const __m128 high = _mm_set1_ps(255.0f);
    const __m128 low = _mm_setzero_ps();
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i words[2];
        for (int half = 0; half < 2; ++half) {
            const __m128 x = _mm_loadu_ps(in + i + 4 * half);
            const __m128d x01 = _mm_cvtps_pd(x);
            const __m128d x23 = _mm_cvtps_pd(_mm_movehl_ps(x, x));
            const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(x01, one), scale)),
                                           _mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(x23, one), scale)));
            words[half] = _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(high, v), low));
        }
        const __m128i shorts = _mm_packs_epi32(words[0], words[1]);  // 0 to 255: no saturation happens
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(shorts, shorts));
    }
    for (; i < count; ++i) {
        out[i] = sb_float_to_u8(in[i]);
    }
}

void sb_floats_to_s16(const float *in, int32_t count, uint8_t *out)
{
    // x * 32767 is exact in float arithmetic's one rounding (24 by 15 bits
    // fit a double), so a float multiply equals the reference's double one.
    // min(32767, v) keeps a NaN and max(v, -32767) turns it into -32767.
    const __m128 scale = _mm_set1_ps(32767.0f);
    const __m128 low = _mm_set1_ps(-32767.0f);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128 a = _mm_mul_ps(_mm_loadu_ps(in + i), scale);
        const __m128 b = _mm_mul_ps(_mm_loadu_ps(in + i + 4), scale);
        const __m128i wa = _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(scale, a), low));
        const __m128i wb = _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(scale, b), low));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), _mm_packs_epi32(wa, wb));
    }
    for (; i < count; ++i) {
        sb_store_s16(out + 2 * i, sb_float_to_s16(in[i]));
    }
}

void sb_u8_to_floats(const uint8_t *in, int32_t count, float *out)
{
    // (b - 128) * 2^-7, exact in float.
    const __m128i zero = _mm_setzero_si128();
    const __m128i centre = _mm_set1_epi32(128);
    const __m128 scale = _mm_set1_ps(0.0078125f);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + i));
        const __m128i shorts = _mm_unpacklo_epi8(bytes, zero);
        const __m128i low = _mm_sub_epi32(_mm_unpacklo_epi16(shorts, zero), centre);
        const __m128i high = _mm_sub_epi32(_mm_unpackhi_epi16(shorts, zero), centre);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
    }
    for (; i < count; ++i) {
        out[i] = sb_u8_to_float(in[i]);
    }
}

void sb_s16_to_floats(const uint8_t *in, int32_t count, float *out)
{
    // s times the double 1/32767, rounded once to float: a double multiply,
    // two samples at a time.
    const __m128d scale = _mm_set1_pd(1.0 / 32767.0);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i shorts = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i));
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(shorts, shorts), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(shorts, shorts), 16);
        for (int half = 0; half < 2; ++half) {
            const __m128i words = half == 0 ? low : high;
            const __m128d w01 = _mm_mul_pd(_mm_cvtepi32_pd(words), scale);
            const __m128d w23 = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(words, _MM_SHUFFLE(1, 0, 3, 2))), scale);
            _mm_storeu_ps(out + i + 4 * half, _mm_movelh_ps(_mm_cvtpd_ps(w01), _mm_cvtpd_ps(w23)));
        }
    }
    for (; i < count; ++i) {
        out[i] = sb_s16_to_float(sb_load_s16(in + 2 * i));
    }
}
