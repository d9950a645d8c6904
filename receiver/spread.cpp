// Spreads of the receiver's figures: least, median and greatest value in
// bounded memory (see Sampler in receiver.h).

#include <algorithm>

#include "receiver/receiver.h"

void Sampler::Keep(double value)
{
    // Reservoir sampling: every value seen has the same chance to be kept.
    ++count;
    if (kept.size() < SPREAD_MOST_SAMPLES) {
        kept.push_back(value);
    } else {
        random_state = random_state * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t slot = (random_state >> 11) % count;
        if (slot < SPREAD_MOST_SAMPLES) {
            kept[slot] = value;
        }
    }
    if (!spread.seen) {
        spread.min = value;
        spread.max = value;
        spread.seen = true;
    }
    spread.min = std::min(spread.min, value);
    spread.max = std::max(spread.max, value);
}

Spread Sampler::Now() const
{
    Spread now = spread;
    if (!kept.empty()) {
        std::vector<double> sorted = kept;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2), sorted.end());
        now.median = sorted[sorted.size() / 2];
    }
    return now;
}

Spread SpreadOf(const Sampler &sampler)
{
    return sampler.Now();
}
