// The per-frame stages against what bounds them, side by side in one run:
//
//   generator   the tone into the ring, 16384 frames a call, at 22050 and 48000
//               samples/s; baseline: the same three double-precision sin/cos
//               calls a frame on the same phases (what the libm costs)
//   export      SB_Export of 32768 output bytes at 8, 16 and 32 bits and 1 to
//               4 channels, across the ring's wrap; baseline: memcpy of the
//               bytes the export must touch, the slots it reads (16 bytes
//               each, whatever the channel count) and the bytes it writes
//   writers     SB_WriteInt8/16/32 of one full block (32768 input bytes) at 1
//               to 4 samples a frame; baseline: memcpy of the bytes it reads
//               and the slots it writes
//   stamps      the stamp arithmetic of one block: a tick's advance, one read
//               time (stamp plus a double offset) and one calendar conversion,
//               in the software Extended80; baseline: the same three in the
//               x87's long double, where the compiler's long double is that
//
// Names carry the pairing: BM_<stage>/<case> and BM_<stage>Baseline/<case>.

#include <benchmark/benchmark.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "messaging/sb_buffer.h"
#include "sender/sender.h"
#include "utils/extended80.h"
#include "utils/utl.h"
#include "utils/utl_state.h"

namespace {

// One buffer for every benchmark of the run (22050 samples/s, stereo); each
// sets the state it needs itself.
SampleBuffer *SharedBuffer()
{
    static SampleBuffer *buffer = [] {
        UTL_Init();
        SampleBuffer *made = nullptr;
        SB_Create(&made, 22050.0, 2);
        return made;
    }();
    return buffer;
}

void BM_Generator(benchmark::State &state)
{
    SampleBuffer *buffer = SharedBuffer();
    SB_SetSampleRate(buffer, static_cast<double>(state.range(0)));
    mod_phase = 0.0;
    carrier_phase = 0.0;
    for (auto _ : state) {
        GenerateTestTone(buffer, MAX_TICK_FRAMES);
        buffer->write_count += MAX_TICK_FRAMES;  // on around the ring
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * MAX_TICK_FRAMES);
}

void BM_GeneratorBaseline(benchmark::State &state)
{
    // The phases the generator goes through over a whole period of the
    // modulation, made beforehand; then only the three calls a frame that no
    // implementation can do without, on those phases, window after window as
    // the generator meets them.
    const double rate = static_cast<double>(state.range(0));
    const auto period = static_cast<int32_t>(rate * 5.0);
    std::vector<double> modulation(static_cast<size_t>(period) + MAX_TICK_FRAMES);
    std::vector<double> carrier(modulation.size());
    double m = 0.0, c = 0.0;
    for (size_t i = 0; i < modulation.size(); ++i) {
        m += MOD_PHASE_STEP / rate;
        if (m > PHASE_WRAP) {
            m -= PHASE_WRAP;
        }
        const auto f = static_cast<float>(std::sin(m) * CARRIER_DEVIATION_HZ + CARRIER_CENTRE_HZ);
        c += f * 2 * PI_APPROX / rate;
        if (c > PHASE_WRAP) {
            c -= PHASE_WRAP;
        }
        modulation[i] = m;
        carrier[i] = c;
    }
    std::vector<float> out(3 * MAX_TICK_FRAMES);
    int32_t window = 0;
    for (auto _ : state) {
        const double *mod = modulation.data() + window;
        const double *car = carrier.data() + window;
        for (int32_t i = 0; i < MAX_TICK_FRAMES; ++i) {
            out[3 * i] = static_cast<float>(std::sin(mod[i]));
            out[3 * i + 1] = static_cast<float>(std::sin(car[i]));
            out[3 * i + 2] = static_cast<float>(std::cos(car[i]));
        }
        window = (window + MAX_TICK_FRAMES) % period;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * MAX_TICK_FRAMES);
}

// range(0): bits, range(1): channels
int32_t ExportFrames(const benchmark::State &state)
{
    return static_cast<int32_t>(32768 / (state.range(0) / 8 * state.range(1)));
}

void BM_Export(benchmark::State &state)
{
    SampleBuffer *buffer = SharedBuffer();
    SB_SetChannels(buffer, static_cast<int32_t>(state.range(1)));
    const int32_t frames = ExportFrames(state);
    // The tone in channels 0 and 1, half of it in 2 and 3, all around the ring.
    buffer->write_count = 0;
    SB_SetSampleRate(buffer, 22050.0);
    GenerateTestTone(buffer, SB_RING_FRAMES);
    for (auto &slot : buffer->ring) {
        slot[2] = slot[0] * 0.5f;
        slot[3] = slot[1] * 0.5f;
    }
    for (auto _ : state) {
        buffer->read_count = 65536 - frames / 2;  // the run crosses the wrap
        buffer->write_count = buffer->read_count + frames;
        benchmark::DoNotOptimize(SB_Export(buffer, frames, static_cast<int32_t>(state.range(0))));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames * state.range(1));
}

// What a conversion of one block cannot do without: its frames' slots and its
// interleaved bytes, each touched once (scripts/bench names the count).
size_t TouchedBytes(const benchmark::State &state)
{
    const auto frames = static_cast<size_t>(ExportFrames(state));
    return frames * sizeof(float[SB_MAX_CHANNELS]) + frames * static_cast<size_t>(state.range(0) / 8 * state.range(1));
}

void BM_ExportBaseline(benchmark::State &state)
{
    const int32_t frames = ExportFrames(state);
    const size_t bytes = TouchedBytes(state);
    std::vector<uint8_t> from(bytes, 0x5a), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames * state.range(1));
}

void BM_Writers(benchmark::State &state)
{
    SampleBuffer *buffer = SharedBuffer();
    const auto bits = static_cast<int32_t>(state.range(0));
    const auto channels = static_cast<int32_t>(state.range(1));
    const int32_t frames = ExportFrames(state);
    std::vector<uint8_t> block(32768);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    if (bits == 32) {
        for (size_t i = 0; i < block.size(); i += 4) {
            const float value = static_cast<float>(i % 200) / 100.0f - 1.0f;
            std::memcpy(&block[i], &value, 4);
        }
    }
    auto write = bits == 8 ? SB_WriteInt8 : bits == 16 ? SB_WriteInt16 : SB_WriteInt32;
    for (auto _ : state) {
        buffer->read_count = 65536 - frames / 2;
        buffer->write_count = buffer->read_count;
        benchmark::DoNotOptimize(write(buffer, frames, channels, block.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames * channels);
}

// The same bytes: a writer reads the block's bytes and writes its frames' slots.
void BM_WritersBaseline(benchmark::State &state)
{
    BM_ExportBaseline(state);
}

// The tone as the peers make it: generated and exported as 16-bit stereo at
// 48000 samples/s, 16384 frames a round. Frames a second, for scripts/bench --peers.
void BM_ToneAndExport(benchmark::State &state)
{
    SampleBuffer *buffer = SharedBuffer();
    SB_SetSampleRate(buffer, 48000.0);
    SB_SetChannels(buffer, 2);
    for (auto _ : state) {
        buffer->read_count = buffer->write_count;
        GenerateTestTone(buffer, MAX_TICK_FRAMES);
        buffer->write_count += MAX_TICK_FRAMES;
        benchmark::DoNotOptimize(SB_Export(buffer, MAX_TICK_FRAMES, 16));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * MAX_TICK_FRAMES);
}

// Inputs that change from block to block, so that nothing is folded: frames
// of a tick, a read offset of either sign, the milliseconds of a start time.
struct StampInputs {
    int64_t frames;
    double offset;
    double seconds;
};

StampInputs StampInputsFor(uint32_t i)
{
    return {1024 + static_cast<int64_t>(i % 15361), (static_cast<double>(i % 4001) - 2000.0) / 22050.0,
            static_cast<double>(i % 60000) * 0.001};
}

void BM_Stamps(benchmark::State &state)
{
    Extended80 stamp = UTL_CalendarToUnix(2024, 2, 29, 12, 34, 56.789);
    uint32_t i = 0;
    for (auto _ : state) {
        const StampInputs in = StampInputsFor(i++);
        stamp = UTL_Ext80Advance(stamp, in.frames, 22050.0);
        Extended80 read_time = UTL_Ext80AddDouble(stamp, in.offset);
        Extended80 start = UTL_CalendarToUnix(2024, 2, 29, 12, 34, in.seconds);
        benchmark::DoNotOptimize(read_time);
        benchmark::DoNotOptimize(start);
    }
    benchmark::DoNotOptimize(stamp);
    state.SetItemsProcessed(state.iterations());
}

void BM_StampsBaseline(benchmark::State &state)
{
#if (defined(__i386__) || defined(__x86_64__)) && LDBL_MANT_DIG == 64
    // The same steps in long double; the calendar's integer part as the
    // product does it.
    volatile double rate = 22050.0;
    long double stamp = 1709210096.789L;
    uint32_t i = 0;
    for (auto _ : state) {
        const StampInputs in = StampInputsFor(i++);
        stamp = stamp + static_cast<long double>(in.frames) / rate;
        long double read_time = stamp + static_cast<long double>(in.offset);
        const auto mjd = static_cast<int64_t>(utl_modified_julian_day(2024, 2, 29));
        const int64_t whole = (mjd - 40587) * 86400 + 12 * 3600 + 34 * 60;
        long double start = static_cast<long double>(whole) + static_cast<long double>(in.seconds);
        benchmark::DoNotOptimize(read_time);
        benchmark::DoNotOptimize(start);
    }
    benchmark::DoNotOptimize(stamp);
    state.SetItemsProcessed(state.iterations());
#else
    state.SkipWithError("no x87 long double here");
#endif
}

void Layouts(benchmark::internal::Benchmark *benchmark)
{
    for (int bits : {8, 16, 32}) {
        for (int channels = 1; channels <= 4; ++channels) {
            benchmark->Args({bits, channels});
        }
    }
}

BENCHMARK(BM_Generator)->Arg(22050)->Arg(48000);
BENCHMARK(BM_GeneratorBaseline)->Arg(22050)->Arg(48000);
BENCHMARK(BM_Export)->Apply(Layouts);
BENCHMARK(BM_ExportBaseline)->Apply(Layouts);
BENCHMARK(BM_Writers)->Apply(Layouts);
BENCHMARK(BM_ToneAndExport);
BENCHMARK(BM_WritersBaseline)->Apply(Layouts);
BENCHMARK(BM_Stamps);
BENCHMARK(BM_StampsBaseline);

}  // namespace

BENCHMARK_MAIN();
