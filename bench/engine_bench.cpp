// A block's answer from the receiving engine against a bare receiving window,
// both in a child process, sent to from this one:
//
//   engine  SB_OpenReceiver (fast pace, a frames callback that counts): the
//           window reads the message once, stores it, notes it and wakes
//           the consumer, which reads the frames out and calls back
//   bare    a window whose procedure calls SB_OnCopyData on a ring of its
//           own, and a thread that empties the ring
//
// The difference is what the engine's window thread adds to every block
// (the note, its queue, the wake-up) and what its consumer costs the window
// meanwhile.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pinning.h"
#include "messaging/sb_buffer.h"
#include "messaging/sb_callback.h"
#include "messaging/sb_receive.h"
#include "messaging/sb_wire_build.h"
#include "platform/win32.h"

namespace {

Processors g_processors;
constexpr int32_t kFrames = 1024;
const char *const kEngineClass = "TvBenchEngine";
const char *const kBareClass = "TvBenchBare";

std::atomic<int64_t> g_delivered{0};

int32_t SB_CDECL CountFrames(void *, const float *, int32_t frames, int32_t, double, const SbFrameTimes *)
{
    g_delivered.fetch_add(frames, std::memory_order_relaxed);
    return SB_RECEIVER_OK;
}

void RunEngine()
{
    SbReceiverOptions options;
    SB_InitReceiverOptions(&options);
    options.window_class = kEngineClass;
    options.pace = SB_PACE_FAST;
    options.on_frames = CountFrames;
    SbReceiverId receiver{};
    if (SB_OpenReceiver(&options, &receiver) != SB_RECEIVER_OK) {
        _exit(2);
    }
    for (;;) {
        pause();
    }
}

SampleBuffer *g_bare_ring = nullptr;

LRESULT CALLBACK BareProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_COPYDATA) {
        return SB_OnCopyData(g_bare_ring, reinterpret_cast<const COPYDATASTRUCT *>(lparam));
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

void RunBare()
{
    if (SB_Create(&g_bare_ring, 22050.0, 2) != 1) {
        _exit(2);
    }
    std::thread drain([] {
        std::vector<float> samples(2 * 4096);
        for (;;) {
            if (SB_ReadFloat(g_bare_ring, 4096, samples.data(), samples.data() + 4096) == 0) {
                usleep(200);  // a 64-block ring lasts far longer than this at any round trip
            }
        }
    });
    drain.detach();
    MakeWindow(kBareClass, BareProcedure);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        DispatchMessageA(&message);
    }
    _exit(0);
}

pid_t StartPeer(void (*run)())
{
    const pid_t child = fork();
    if (child == 0) {
        run();
        _exit(0);
    }
    return child;
}

HWND FindPeer(const char *class_name)
{
    for (int tries = 0; tries < 5000; ++tries) {
        if (HWND window = FindWindowA(class_name, nullptr)) {
            return window;
        }
        usleep(1000);
    }
    return nullptr;
}

void SendBlocks(benchmark::State &state, void (*run)(), const char *class_name)
{
    const pid_t child = StartPeer(run);
    HWND receiver = FindPeer(class_name);
    BlockSpec spec;
    spec.frames = kFrames;
    spec.pattern = true;
    std::vector<uint8_t> block = BuildBlock(spec);
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(block.size()), block.data()};
    if (receiver == nullptr) {
        state.SkipWithError("the receiver's window did not appear");
    }
    for (auto _ : state) {
        if (receiver == nullptr) {
            break;
        }
        if (SendMessageA(receiver, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&envelope)) <= 0) {
            state.SkipWithError("a block was refused: the receiver fell behind");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    StopChild(child);
}

void BM_EngineBlock(benchmark::State &state)
{
    SendBlocks(state, RunEngine, kEngineClass);
}

void BM_BareBlock(benchmark::State &state)
{
    SendBlocks(state, RunBare, kBareClass);
}

// Many short repetitions, interleaved at random, medians compared.
BENCHMARK(BM_EngineBlock)->Repetitions(15)->MinTime(0.1)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_BareBlock)->Repetitions(15)->MinTime(0.1)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    return RunCrossProcessBenchmarks("/tmp/tvb.XXXXXX", argc, argv, &g_processors, nullptr) ? 0 : 1;
}
