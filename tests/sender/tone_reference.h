// The test tone evaluated straight from its definition, apart from the
// sender's code, to check the generator against.
#ifndef TOLVANE_TESTS_SENDER_TONE_REFERENCE_H
#define TOLVANE_TESTS_SENDER_TONE_REFERENCE_H

#include <cmath>

struct ToneReference {
    double modulation = 0.0;
    double carrier = 0.0;

    // The next frame at `rate` samples per second.
    void Next(double rate, float *channel0, float *channel1)
    {
        modulation = modulation + 1.25663706 / rate;
        if (modulation > 6.2831853) {
            modulation = modulation - 6.2831853;
        }
        const float frequency = static_cast<float>(std::sin(modulation) * 900.0 + 1000.0);
        carrier = carrier + static_cast<double>(frequency) * 2.0 * 3.14159265 / rate;
        if (carrier > 6.2831853) {
            carrier = carrier - 6.2831853;
        }
        *channel0 = static_cast<float>(std::sin(carrier));
        *channel1 = static_cast<float>(std::cos(carrier));
    }
};

#endif
