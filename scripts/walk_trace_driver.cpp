// The driver of scripts/walk_trace: opens a receiver with the default
// options, sends its window one timed block (1024 frames, 16-bit stereo at
// 22050 Hz) and records every instrumented call (-finstrument-functions) of
// every thread from just before the send until the frames callback is
// entered. Writes the calls to the file named by its argument, one a line:
//   sequence thread kind function call_site
// kind: E entered, X left, C the frames callback entered (the end).
// scripts/walk_trace picks the block's path out of them.
//
// Built with the library's sources and the same flags, so that the inline
// functions of the headers are instrumented in whichever copy the linker
// keeps; the hooks themselves call no function at all.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "messaging/sb_callback.h"
#include "messaging/sb_formats.h"
#include "messaging/sb_wire_build.h"
#include "platform/win32.h"
#include "utils/extended80.h"

namespace {

struct Call {
    uint64_t sequence;
    void *function;
    void *call_site;
    uint32_t thread;
    char kind;
};

constexpr uint64_t kMostCalls = uint64_t{1} << 21;
Call g_calls[kMostCalls];
uint64_t g_next = 0;     // __atomic only: a std::atomic's members would be instrumented calls
int g_armed = 0;
int g_ended = 0;
uint32_t g_threads = 0;
__thread uint32_t t_thread = 0;

__attribute__((no_instrument_function)) void Record(char kind, void *function, void *call_site)
{
    if (t_thread == 0) {
        t_thread = __atomic_add_fetch(&g_threads, 1, __ATOMIC_RELAXED);
    }
    const uint64_t at = __atomic_fetch_add(&g_next, 1, __ATOMIC_RELAXED);
    if (at < kMostCalls) {
        g_calls[at] = Call{at, function, call_site, t_thread, kind};
    }
}

__attribute__((no_instrument_function)) int32_t SB_CDECL OnFrames(void *, const float *, int32_t, int32_t, double,
                                                                 const SbFrameTimes *)
{
    if (__atomic_load_n(&g_armed, __ATOMIC_ACQUIRE) != 0) {
        Record('C', reinterpret_cast<void *>(&OnFrames), __builtin_return_address(0));
        __atomic_store_n(&g_armed, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&g_ended, 1, __ATOMIC_RELEASE);
    }
    return SB_RECEIVER_OK;
}

}  // namespace

extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *function, void *call_site)
{
    if (__atomic_load_n(&g_armed, __ATOMIC_ACQUIRE) != 0) {
        Record('E', function, call_site);
    }
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *function, void *call_site)
{
    if (__atomic_load_n(&g_armed, __ATOMIC_ACQUIRE) != 0) {
        Record('X', function, call_site);
    }
}
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CALLS_FILE\n", argv[0]);
        return 2;
    }
    SbReceiverOptions options;
    SB_InitReceiverOptions(&options);
    options.on_frames = OnFrames;
    SbReceiverId receiver = 0;
    if (SB_OpenReceiver(&options, &receiver) != SB_RECEIVER_OK) {
        std::fprintf(stderr, "the receiver did not open\n");
        return 1;
    }
    HWND window = FindWindowA(options.window_class != nullptr ? options.window_class : RECEIVER_CLASS_NAME, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "no window of the receiver's class\n");
        SB_CloseReceiver(receiver);
        return 1;
    }
    BlockSpec spec;
    spec.msg_type = MSG_TIMED_BLOCK;
    spec.sample_rate = 22050.0;
    spec.bits = 16;
    spec.channels = 2;
    spec.frames = 1024;
    spec.pattern = true;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    spec.stamp = UTL_Ext80FromDouble(now);
    std::vector<uint8_t> bytes = BuildBlock(spec);
    COPYDATASTRUCT envelope{COPYDATA_AUDIO_ID, static_cast<DWORD>(bytes.size()), bytes.data()};

    // Both threads get to their waits first: the open may return before the
    // consumer thread has begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    __atomic_store_n(&g_armed, 1, __ATOMIC_RELEASE);
    const LRESULT answer = SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&envelope));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (__atomic_load_n(&g_ended, __ATOMIC_ACQUIRE) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    __atomic_store_n(&g_armed, 0, __ATOMIC_RELEASE);
    SB_CloseReceiver(receiver);  // both threads have ended: every record is written
    if (__atomic_load_n(&g_ended, __ATOMIC_ACQUIRE) == 0) {
        std::fprintf(stderr, "the frames callback did not come (the block was answered %ld)\n",
                     static_cast<long>(answer));
        return 1;
    }
    const uint64_t count = __atomic_load_n(&g_next, __ATOMIC_ACQUIRE);
    if (count > kMostCalls) {
        std::fprintf(stderr, "%llu calls, more than the %llu recorded\n", static_cast<unsigned long long>(count),
                     static_cast<unsigned long long>(kMostCalls));
        return 1;
    }
    FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const Call &call = g_calls[i];
        std::fprintf(out, "%llu %u %c %p %p\n", static_cast<unsigned long long>(call.sequence), call.thread, call.kind,
                     call.function, call.call_site);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
