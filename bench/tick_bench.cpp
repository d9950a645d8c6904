// One whole sender tick against a receiver in another process, beside what no
// implementation can avoid:
//
//   tick       OnSendTimer: FindWindowA, three queries, 16384 frames generated,
//              one 16-bit stereo block of 8192 frames sent and taken in by a
//              receiver built on the receiving half
//   baseline   the generator alone on the same frames, and four raw Unix
//              socket round trips of the same sizes (120, 120, 120, 33104)
//
// Both sides run on two fixed, distinct processors.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_pinning.h"
#include "messaging/sb_receive.h"
#include "sender/sender.h"
#include "utils/utl.h"

namespace {

Processors g_processors;
SampleBuffer *g_receiving = nullptr;

LRESULT CALLBACK Receiver(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_COPYDATA) {
        const LRESULT answer = SB_OnCopyData(g_receiving, reinterpret_cast<const COPYDATASTRUCT *>(lparam));
        g_receiving->read_count = g_receiving->write_count;  // a consumer that keeps up
        return answer;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

void BM_Tick(benchmark::State &state)
{
    const pid_t child = fork();
    if (child == 0) {
        PinTo(g_processors.child);
        UTL_Init();
        SB_Create(&g_receiving, 22050.0, 2);
        MakeWindow(RECEIVER_CLASS_NAME, Receiver);
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            DispatchMessageA(&message);
        }
        _exit(0);
    }
    UTL_Init();
    SB_Destroy(&sample_buffer);
    SB_Create(&sample_buffer, 22050.0, 2);
    static HWND own = MakeWindow(SENDER_CLASS_NAME, DefWindowProcA);
    for (int tries = 0; FindWindowA(RECEIVER_CLASS_NAME, nullptr) == nullptr && tries < 5000; ++tries) {
        usleep(1000);
    }
    const int32_t before = tx_count;
    for (auto _ : state) {
        sample_buffer->read_count = sample_buffer->write_count;  // room for a whole tick again
        OnSendTimer(own);
    }
    if (tx_count - before != static_cast<int32_t>(state.iterations()) ||
        std::strncmp(status_text[0], "BufSpace=0", 10) != 0) {
        state.SkipWithError("the ticks did not send their blocks");
    }
    StopChild(child);
}

void BM_TickBaseline(benchmark::State &state)
{
    // What the layer carries: its 24-byte frame header, the sender's socket
    // name (about 30 bytes, padded) and the message.
    const size_t sizes[] = {120, 120, 120, 33104};
    constexpr size_t kFraming = 24 + 40;
    int ends[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    const pid_t child = fork();
    if (child == 0) {
        PinTo(g_processors.child);
        close(ends[0]);
        std::vector<uint8_t> in(33104 + kFraming);
        uint8_t reply[16] = {};
        for (size_t round = 0;; ++round) {
            if (!ReadExactly(ends[1], in.data(), sizes[round % 4] + kFraming) ||
                write(ends[1], reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
                break;
            }
        }
        _exit(0);
    }
    close(ends[1]);
    UTL_Init();
    SB_Destroy(&sample_buffer);
    SB_Create(&sample_buffer, 22050.0, 2);
    std::vector<uint8_t> out(33104 + kFraming, 0x5a);
    uint8_t reply[16];
    for (auto _ : state) {
        GenerateTestTone(sample_buffer, MAX_TICK_FRAMES);
        for (size_t size : sizes) {
            if (write(ends[0], out.data(), size + kFraming) != static_cast<ssize_t>(size + kFraming) ||
                !ReadExactly(ends[0], reply, sizeof reply)) {
                state.SkipWithError("the peer went away");
                break;
            }
        }
        benchmark::ClobberMemory();
    }
    close(ends[0]);
    StopChild(child);
}

BENCHMARK(BM_Tick)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickBaseline)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    return RunCrossProcessBenchmarks("/tmp/tvk.XXXXXX", argc, argv, &g_processors, nullptr) ? 0 : 1;
}
