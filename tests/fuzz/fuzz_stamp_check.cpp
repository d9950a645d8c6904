// The stamp check on any sequence of intake records and read times: the
// stamps, rates and formats come from a peer, so nothing it sends may bring
// undefined behaviour (an overflow of the levels among it), unbounded
// memory, or figures that are not the frames the stamps told.
//
// Input: events of 24 bytes, as far as the input goes.
//   0      what: 0-3 a timed block, 4 a block of type 1, 5 a read, 6 a
//          timed block after lost records, 7 the model closed; bit 3: the
//          block was refused (nothing stored); bits 4-7: the stamp's form
//   1-10   the stamp: its ten bytes (form 0), or in bytes 1-4 the frames
//          (int32) by which the last stamp is advanced at the rate (other forms)
//   11     the rate: an index into kRates, or 255 for the double in 12-19
//   12-19  that double
//   20-21  the frames of the block (uint16)
//   22     the format: an index into kFormats
//   23     frames of the stream that no record covers (a gap before the block)

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "receiver/receiver.h"

namespace {

constexpr size_t kEventBytes = 24;
const double kRates[] = {22050.0, 22051.0, 1.0, 8000.0, 200000.0, 1e7, 1e9, 4e9,
                         0.0, -22050.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(), 1e-300, 1e300};
const struct {
    int32_t bits;
    int32_t channels;
} kFormats[] = {{16, 2}, {8, 1}, {32, 4}, {16, 1}, {24, 2}, {0, 2}, {16, 0}, {8, 100000}, {-8, -1}};

template <typename Value>
Value At(const uint8_t *at)
{
    Value value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void Expect(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

void ExpectBounded(const Sampler &sampler)
{
    Expect(sampler.kept.size() <= SPREAD_MOST_SAMPLES);
    const Spread spread = SpreadOf(sampler);
    if (spread.seen) {
        for (double value : {spread.min, spread.median, spread.max}) {
            Expect(std::isfinite(value) && std::fabs(value) <= std::ldexp(1.0, 54));
        }
        Expect(spread.min <= spread.median && spread.median <= spread.max);
    }
}

// The counts and the level after every event; the spreads (which take a
// sort to tell) when asked.
void ExpectSound(const StampCheck &check, bool spreads)
{
    for (int64_t count : {check.blocks, check.models, check.unchecked_blocks, check.tick_failures,
                          check.backlog_failures, check.not_a_time_failures, check.reads_checked,
                          check.read_failures}) {
        Expect(count >= 0);
    }
    Expect(check.blocks <= check.timed_blocks);
    Expect(check.tick_failures + check.backlog_failures <= 2 * check.blocks);
    Expect(check.not_a_time_failures <= check.blocks);
    Expect(check.read_failures <= check.reads_checked);
    Expect(check.tolerance <= STAMP_COARSEST_TOLERANCE_FRAMES);
    Expect(check.level >= -STAMP_MOST_LEVEL_FRAMES && check.level <= STAMP_MOST_LEVEL_FRAMES);
    if (!spreads) {
        return;
    }
    ExpectBounded(check.tick_frames);
    ExpectBounded(check.backlog_frames);
    ExpectBounded(check.read_lead_frames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StampCheck check;
    Extended80 stamp = UTL_Ext80FromInt64(1766400000);
    int64_t frame = 0;  // the stream's next frame
    for (; size >= kEventBytes; data += kEventBytes, size -= kEventBytes) {
        const uint8_t what = data[0] & 7;
        const bool refused = (data[0] & 8) != 0;
        const double rate = data[11] == 255 ? At<double>(data + 12) : kRates[data[11] % std::size(kRates)];
        if ((data[0] >> 4) == 0) {
            std::memcpy(stamp.bytes, data + 1, sizeof stamp.bytes);
        } else {
            stamp = UTL_Ext80Advance(stamp, At<int32_t>(data + 1), rate);
        }
        const int64_t frames = At<uint16_t>(data + 20);
        const auto &format = kFormats[data[22] % std::size(kFormats)];
        frame += data[23];
        if (what == 5) {
            StampCheckRead(&check, frame, stamp, rate);
        } else if (what == 7) {
            StampCheckClose(&check);
        } else {
            SbMessageNote record{};
            record.msg_type = what == 4 ? MSG_LONG_BLOCK : MSG_TIMED_BLOCK;
            record.stamp = stamp;
            record.sample_rate = rate;
            record.bits_per_sample = format.bits;
            record.channels = format.channels;
            record.first_frame = frame;
            record.frames_carried = frames;
            record.frames_stored = refused ? 0 : frames;
            record.answer = refused ? 0 : 1;
            record.notes_lost_before = what == 6 ? 1 : 0;
            StampCheckBlock(&check, record);
            frame += record.frames_stored;
        }
        ExpectSound(check, what == 7);
    }
    StampCheckClose(&check);
    ExpectSound(check, true);
    return 0;
}
