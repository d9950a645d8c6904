// Spreads of the receiver's figures: least, median, 95th percentile and greatest value in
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
        const auto at = [&sorted](size_t rank) {
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(rank), sorted.end());
            return sorted[rank];
        };
        now.median = at(sorted.size() / 2);
        now.p95 = at(sorted.size() * 95 / 100);
    }
    return now;
}

Spread SpreadOf(const Sampler &sampler)
{
    return sampler.Now();
}
