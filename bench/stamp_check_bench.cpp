// The receiver's stamp check per block, with the window thread's snapshot
// (a copy of the check, closed, its spreads told) every 1000 blocks: on the
// sender's own stream, whose ticks repeat a few hundred values, and on a
// peer's whose every tick and backlog is a value never seen before. The
// check's figures are bounded, so both cost the same per block however long
// the run.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "messaging/sb_formats.h"
#include "receiver/receiver.h"

namespace {

constexpr int64_t kSnapshotEvery = 1000;

// range(0): 0 the sender's ticks, 1 a new tick and backlog with every block.
void BM_StampCheck(benchmark::State &state)
{
    const bool distinct = state.range(0) == 1;
    StampCheck check;
    Extended80 stamp = UTL_Ext80FromInt64(1766400000);
    int64_t i = 0;
    int64_t frame = 0;
    for (auto _ : state) {
        const int64_t tick = distinct ? 1024 + i : 1024 + (i * 37) % 200;
        stamp = UTL_Ext80Advance(stamp, tick, 1.0);
        SbMessageNote record{};
        record.msg_type = MSG_TIMED_BLOCK;
        record.answer = 1;
        record.stamp = stamp;
        record.sample_rate = 1.0;
        record.bits_per_sample = 8;
        record.channels = 1;
        record.first_frame = frame;
        record.frames_carried = distinct ? 1 : tick;  // all that waited, or 1 frame of it
        record.frames_stored = record.frames_carried;
        StampCheckBlock(&check, record);
        frame += record.frames_stored;
        if (++i % kSnapshotEvery == 0) {
            StampCheck snapshot = check;
            StampCheckClose(&snapshot);
            benchmark::DoNotOptimize(SpreadOf(snapshot.tick_frames).median);
            benchmark::DoNotOptimize(SpreadOf(snapshot.backlog_frames).median);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StampCheck)->Arg(0)->Arg(1)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
