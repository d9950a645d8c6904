// The sender's tick: find the receiver, settle the stream, generate the test
// tone, send one block, draw the status lines.

#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "messaging/sb_atomic.h"
#include "messaging/sb_send.h"
#include "sender/sender.h"

// ---- Module variables ------------------------------------------------------------

int32_t paused = 0;
int32_t tick_busy = 0;
int32_t opt_bits = 16;
int32_t opt_channels = -1;
int32_t opt_sample_rate = -1;
SampleBuffer *sample_buffer = nullptr;
int32_t tx_count = 0;
double mod_phase = 0.0;
double carrier_phase = 0.0;
char status_text[STATUS_LINES][STATUS_LINE_CHARS];

namespace {

// The message of line 0 while no receiver is there: the class name between
// double quotes, then a blank, an exclamation mark and a blank.
constexpr const char *kNoReceiverText = "Can't find window \"" RECEIVER_CLASS_NAME "\" ! ";

double WrapPhase(double phase)
{
    return phase > PHASE_WRAP ? phase - PHASE_WRAP : phase;
}

void DrawStatusLines(HWND window)
{
    HDC context = GetDC(window);
    for (int line = 0; line < STATUS_LINES; ++line) {
        TextOutA(context, 0, STATUS_LINE_HEIGHT * line, status_text[line],
                 static_cast<int>(std::strlen(status_text[line])));
    }
    ReleaseDC(window, context);
}

// Appends to a status line, never beyond its room.
void AppendStatus(int line, const char *format, int32_t value)
{
    const size_t used = std::strlen(status_text[line]);
    std::snprintf(status_text[line] + used, STATUS_LINE_CHARS - used, format, static_cast<int>(value));
}

// The stream of this tick: channel count and sample rate set (from the
// options or the receiver's answers) and written to line 1; returns the
// number of frames to generate now.
int32_t SettleStream(HWND window, HWND receiver)
{
    int32_t frames = SB_FreeSpace(sample_buffer);

    int32_t channels = opt_channels;
    if (opt_channels > 0) {
        AppendStatus(1, "%d channels [fix], ", channels);
    } else {
        channels = SB_QueryChannels(window, receiver);
        AppendStatus(1, "%d channels [var], ", channels);
    }
    if (channels > 0) {
        SB_SetChannels(sample_buffer, channels);
    }

    int32_t rate = opt_sample_rate;
    if (opt_sample_rate > 0) {
        AppendStatus(1, "%d samples/s [fix]  ", rate);
    } else {
        rate = SB_QuerySampleRate(window, receiver);
        AppendStatus(1, "%d samples/s [var]  ", rate);
    }
    if (rate > 0) {
        SB_SetSampleRate(sample_buffer, static_cast<double>(rate));
    }

    // The receiver's room in frames of the buffer's channel count (1 to 4).
    const int32_t room = SB_QueryFreeSpace(window, receiver) / SB_GetChannels(sample_buffer);
    if (frames > room) {
        frames = room;
    }
    if (frames > MAX_TICK_FRAMES) {
        frames = MAX_TICK_FRAMES;
    }
    return frames;
}

// The carrier's phase step of each frame, frequency * 2 * PI_APPROX / rate:
// the doubling in float, then the product and the quotient in double, two
// frames to an SSE2 instruction (each lane rounds as the scalar operation does).
void CarrierSteps(const float *frequency, int32_t count, double sample_rate, double *steps)
{
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128d pi = _mm_set1_pd(PI_APPROX);
    const __m128d rate = _mm_set1_pd(sample_rate);
    for (; i + 2 <= count; i += 2) {
        const __m128 pair = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(frequency + i)));
        const __m128d doubled = _mm_cvtps_pd(_mm_add_ps(pair, pair));
        _mm_storeu_pd(steps + i, _mm_div_pd(_mm_mul_pd(doubled, pi), rate));
    }
#endif
    for (; i < count; ++i) {
        steps[i] = frequency[i] * 2 * PI_APPROX / sample_rate;
    }
}

}  // namespace

void GenerateTestTone(SampleBuffer *buffer, int32_t frames)
{
    // In chunks, each in three passes: the modulation's phases and sines
    // (giving the frequencies), the carrier's steps two at a time (two
    // divisions in one instruction), and the carrier's phases with their sines
    // and cosines. Within a pass the calls do not wait for one another, only
    // for a chain of additions. Every value comes from the same operations in
    // the same order as frame after frame would give it, so the results are
    // the same bits.
    constexpr int32_t kChunk = 256;
    float frequency[kChunk];
    double carrier[kChunk];
    const double sample_rate = SB_GetSampleRate(buffer);
    const double modulation_step = MOD_PHASE_STEP / sample_rate;  // the same quotient on every frame
    int32_t position = static_cast<int32_t>(sb_own_count(buffer->write_count) & SB_RING_MASK);
    // In locals while the chunks run: registers, not the module variables'
    // memory, carry the phases from frame to frame.
    double modulation_phase = mod_phase;
    double carrier_running = carrier_phase;
    for (int32_t start = 0; start < frames; start += kChunk) {
        const int32_t count = frames - start < kChunk ? frames - start : kChunk;
        for (int32_t i = 0; i < count; ++i) {
            modulation_phase = WrapPhase(modulation_phase + modulation_step);
            // 100 to 1900 Hz, rounded to float once.
            frequency[i] = static_cast<float>(std::sin(modulation_phase) * CARRIER_DEVIATION_HZ + CARRIER_CENTRE_HZ);
        }
        CarrierSteps(frequency, count, sample_rate, carrier);
        for (int32_t i = 0; i < count; ++i) {
            carrier_running = WrapPhase(carrier_running + carrier[i]);
            float *slot = buffer->ring[position];
            slot[0] = static_cast<float>(std::sin(carrier_running));
            slot[1] = static_cast<float>(std::cos(carrier_running));
            position = (position + 1) & SB_RING_MASK;
        }
    }
    mod_phase = modulation_phase;
    carrier_phase = carrier_running;
}

void OnSendTimer(HWND window)
{
    if (tick_busy != 0 || paused != 0) {
        return;
    }
    tick_busy = 1;
    status_text[0][0] = '\0';
    status_text[1][0] = '\0';

    HWND receiver = FindWindowA(RECEIVER_CLASS_NAME, nullptr);
    if (receiver == nullptr || sample_buffer == nullptr) {
        std::snprintf(status_text[0], STATUS_LINE_CHARS, "%s", kNoReceiverText);
    } else {
        const int32_t frames = SettleStream(window, receiver);
        if (frames >= MIN_TICK_FRAMES) {
            GenerateTestTone(sample_buffer, frames);
            sb_publish_written(*sample_buffer, frames);
            // The header's stamp runs with the generated frames, and it is
            // advanced before the block goes out: the block carries the time
            // just past the frames of this tick.
            sample_buffer->header.time_stamp =
                UTL_Ext80Advance(sample_buffer->header.time_stamp, frames, SB_GetSampleRate(sample_buffer));

            const int32_t answer = SB_SendBlock(sample_buffer, window, receiver, opt_bits);
            tx_count += 1;
            std::snprintf(status_text[0], STATUS_LINE_CHARS, "BufSpace=%06d  TxCount=%d     ", static_cast<int>(answer),
                          static_cast<int>(tx_count));
        }
    }

    DrawStatusLines(window);
    tick_busy = 0;
}
