// The layer's WM_COPYDATA round trip between two processes against a raw Unix
// stream socket ping-pong of the same bytes, measured side by side.
//
//   layer  SendMessageA to a window of a child process whose procedure answers
//          at once: frame header, sender name and data out, 16 bytes back
//   raw    the same bytes out on a connected socket pair, 16 bytes back, the
//          child reading and writing with plain blocking calls

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_pinning.h"
#include "bench/bench_report.h"
#include "platform/win32.h"

namespace {

Processors g_processors;

LRESULT CALLBACK AnswerAtOnce(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_COPYDATA) {
        return static_cast<LRESULT>(reinterpret_cast<const COPYDATASTRUCT *>(lparam)->cbData);
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// A child process with a window of class "TvBenchRx", serving until killed.
pid_t StartLayerPeer()
{
    const pid_t child = fork();
    if (child == 0) {
        PinTo(g_processors.child);
        MakeWindow("TvBenchRx", AnswerAtOnce);
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            DispatchMessageA(&message);
        }
        _exit(0);
    }
    return child;
}

void BM_LayerRoundTrip(benchmark::State &state)
{
    const auto bytes = static_cast<size_t>(state.range(0));
    const pid_t child = StartLayerPeer();
    static HWND sender = MakeWindow("TvBenchTx", DefWindowProcA);
    HWND receiver = nullptr;
    for (int tries = 0; receiver == nullptr && tries < 2000; ++tries) {
        receiver = FindWindowA("TvBenchRx", nullptr);
        if (receiver == nullptr) {
            usleep(1000);
        }
    }
    std::vector<uint8_t> data(bytes, 0x5a);
    COPYDATASTRUCT envelope{65, static_cast<DWORD>(bytes), data.data()};
    for (auto _ : state) {
        const LRESULT answer = SendMessageA(receiver, WM_COPYDATA, reinterpret_cast<WPARAM>(sender),
                                            reinterpret_cast<LPARAM>(&envelope));
        if (answer != static_cast<LRESULT>(bytes)) {
            state.SkipWithError("the peer did not answer");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    StopChild(child);
}

void BM_RawSocketPingPong(benchmark::State &state)
{
    // What the layer sends: its 24-byte frame header, the sender's socket name
    // (about 30 bytes) and the data.
    const auto bytes = static_cast<size_t>(state.range(0)) + 24 + 30;
    int ends[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    const pid_t child = fork();
    if (child == 0) {
        PinTo(g_processors.child);
        close(ends[0]);
        std::vector<uint8_t> in(bytes);
        uint8_t reply[16] = {};
        while (ReadExactly(ends[1], in.data(), in.size())) {
            if (write(ends[1], reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
                break;
            }
        }
        _exit(0);
    }
    close(ends[1]);
    std::vector<uint8_t> out(bytes, 0x5a);
    uint8_t reply[16];
    for (auto _ : state) {
        if (write(ends[0], out.data(), out.size()) != static_cast<ssize_t>(out.size()) ||
            !ReadExactly(ends[0], reply, sizeof reply)) {
            state.SkipWithError("the peer went away");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
    close(ends[0]);
    StopChild(child);
}

// Many short repetitions, interleaved at random (see main), so that the drift
// of a shared virtual machine falls on both sides alike; medians compared.
BENCHMARK(BM_LayerRoundTrip)->Arg(120)->Arg(33104)->Repetitions(15)->MinTime(0.1)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RawSocketPingPong)->Arg(120)->Arg(33104)->Repetitions(15)->MinTime(0.1)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    CollectingReporter reporter;
    if (!RunCrossProcessBenchmarks("/tmp/tvb.XXXXXX", argc, argv, &g_processors, &reporter)) {
        return 1;
    }
    std::printf("\nprocessors %d and %d\n%-10s %14s %14s %8s %6s\n", g_processors.parent, g_processors.child, "bytes",
                "layer ns", "raw ns", "ratio", "goal");
    bool all_met = true;
    for (const char *size : {"120", "33104"}) {
        const double layer = reporter.Find("BM_LayerRoundTrip/" + std::string(size) + "/");
        const double raw = reporter.Find("BM_RawSocketPingPong/" + std::string(size) + "/");
        const bool measured = layer > 0 && raw > 0;
        const double ratio = measured ? layer / raw : 0;
        const bool met = measured && ratio <= 1.5;
        all_met = all_met && met;
        std::printf("%-10s %14.0f %14.0f %8.2f %6s\n", size, layer, raw, ratio,
                    met ? "met" : (measured ? "MISSED" : "FAILED"));
    }
    return all_met ? 0 : 3;
}
