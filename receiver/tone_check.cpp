// The check of the consumed test tone: a sine and a cosine of one phase (or a
// sine alone), whose frequency sweeps 100 to 1900 Hz over 5 seconds.
//
// Stereo: the phase of each frame is atan2(channel 0, channel 1), and its step
// from the frame before is the frequency. The step is tracked with a slow
// average; a frame whose step departs from it by more than the width's noise
// allows is a discontinuity (a lost or repeated stretch, or a foreign sample).
// The amplitude sqrt(c0^2 + c1^2) must stay near 1.
//
// Mono: a sinusoid obeys x[n] = 2 cos(w) x[n-1] - x[n-2]; cos(w) is tracked
// from frames where x[n-1] is large, and a frame that misses the prediction by
// more than the noise allows is a discontinuity. |x| must stay within 1.
//
// Tolerances follow the width: 8-bit samples are within 1/127 of the tone,
// 16-bit within 1/32767, 32-bit exact but for float rounding.

#include <cmath>

#include "receiver/receiver.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr int64_t kSettleFrames = 256;  // after (re)locking, before frequencies count
constexpr double kLowestHz = 100.0;
constexpr double kHighestHz = 1900.0;

struct Tolerances {
    double amplitude;   // stereo: |amplitude - 1|; mono: beyond 1
    double phase;       // stereo: radians off the tracked step
    double prediction;  // mono: off the predicted sample
    // Weight of each new estimate in the tracked step (or cosine): coarse
    // samples need averaging; fine ones are followed at once, since an average
    // lags the sweep (at 8000 samples/s the step moves 1e-4 rad per frame).
    double smoothing;
    double range_slack_hz;  // estimates may stray this far beyond 100 to 1900 Hz
};

Tolerances TolerancesFor(int32_t bits)
{
    switch (bits) {
    case 8:
        return {0.03, 0.12, 0.12, 1.0 / 16, 25.0};
    case 16:
        return {2e-3, 4e-3, 4e-3, 1.0 / 2, 10.0};
    default:
        return {1e-4, 5e-4, 5e-4, 1.0, 10.0};
    }
}

double Wrap(double radians)
{
    while (radians > kPi) {
        radians -= kTwoPi;
    }
    while (radians <= -kPi) {
        radians += kTwoPi;
    }
    return radians;
}

void Reset(ToneCheck *check)
{
    check->locked = false;
    check->since_lock = 0;
    check->history = 0;
    check->last_rise = -1;
}

// A frequency estimate of a settled frame: range, extremes and sweep period.
void Observe(ToneCheck *check, double hz, double slack_hz)
{
    check->frequency_hz = hz;
    if (check->since_lock < kSettleFrames) {
        return;
    }
    if (hz < kLowestHz - slack_hz || hz > kHighestHz + slack_hz) {
        ++check->out_of_range;
    }
    if (!check->frequency_seen) {
        check->frequency_min_hz = hz;
        check->frequency_max_hz = hz;
        check->frequency_seen = true;
        check->above_centre = hz > 1000.0;
    }
    check->frequency_min_hz = std::fmin(check->frequency_min_hz, hz);
    check->frequency_max_hz = std::fmax(check->frequency_max_hz, hz);
    // Rises through 1000 Hz, with hysteresis, mark the sweep's periods.
    if (!check->above_centre && hz > 1050.0) {
        check->above_centre = true;
        if (check->last_rise >= 0) {
            ++check->sweeps;
            check->sweep_seconds_sum += static_cast<double>(check->frame - check->last_rise) / check->sample_rate;
        }
        check->last_rise = check->frame;
    } else if (check->above_centre && hz < 950.0) {
        check->above_centre = false;
    }
}

void CheckStereoFrame(ToneCheck *check, const Tolerances &tolerance, double sine, double cosine)
{
    if (std::fabs(std::hypot(sine, cosine) - 1.0) > tolerance.amplitude) {
        ++check->amplitude_errors;
    }
    const double phase = std::atan2(sine, cosine);
    if (check->history > 0) {
        const double step = Wrap(phase - check->previous[0]);
        if (!check->locked) {
            if (check->history >= 8) {
                check->locked = true;
                check->since_lock = 0;
            }
            check->omega = check->history == 1 ? step : check->omega + (step - check->omega) / 4.0;
        } else if (std::fabs(Wrap(step - check->omega)) > tolerance.phase) {
            ++check->discontinuities;
            check->locked = false;
            check->history = 0;
        } else {
            check->omega += (step - check->omega) * tolerance.smoothing;
            ++check->since_lock;
            Observe(check, check->omega * check->sample_rate / kTwoPi, tolerance.range_slack_hz);
        }
    }
    check->previous[0] = phase;
    ++check->history;
}

void CheckMonoFrame(ToneCheck *check, const Tolerances &tolerance, double sample)
{
    if (std::fabs(sample) > 1.0 + tolerance.amplitude) {
        ++check->amplitude_errors;
    }
    if (check->history >= 2) {
        const double before = check->previous[0];
        const double before_that = check->previous[1];
        if (check->locked) {
            const double predicted = 2.0 * check->omega * before - before_that;
            if (std::fabs(sample - predicted) > tolerance.prediction) {
                ++check->discontinuities;
                check->locked = false;
                check->history = 0;
                check->previous[0] = sample;
                ++check->history;
                return;
            }
            ++check->since_lock;
        }
        if (std::fabs(before) > 0.3) {
            const double cosine = std::fmax(-1.0, std::fmin(1.0, (sample + before_that) / (2.0 * before)));
            if (!check->locked) {
                check->omega = cosine;
                check->locked = true;
                check->since_lock = 0;
            } else {
                // acos magnifies the noise of the cosine near low frequencies:
                // mono averages four times longer.
                check->omega += (cosine - check->omega) * tolerance.smoothing / (tolerance.smoothing < 1.0 ? 4.0 : 1.0);
            }
        }
        if (check->locked) {
            Observe(check, std::acos(check->omega) * check->sample_rate / kTwoPi, tolerance.range_slack_hz);
        }
    }
    check->previous[1] = check->previous[0];
    check->previous[0] = sample;
    ++check->history;
}

}  // namespace

void ToneCheckFrames(ToneCheck *check, const float *channel0, const float *channel1, int32_t frames,
                     int32_t channels, int32_t bits, double sample_rate)
{
    if (channels != check->channels || bits != check->bits || sample_rate != check->sample_rate) {
        check->channels = channels;
        check->bits = bits;
        check->sample_rate = sample_rate;
        Reset(check);
    }
    if (!(sample_rate > 0.0)) {
        return;
    }
    const Tolerances tolerance = TolerancesFor(bits);
    const bool stereo = channels >= 2 && channel1 != nullptr;
    for (int32_t i = 0; i < frames; ++i) {
        if (stereo) {
            CheckStereoFrame(check, tolerance, channel0[i], channel1[i]);
        } else {
            CheckMonoFrame(check, tolerance, channel0[i]);
        }
        ++check->frame;
    }
}
