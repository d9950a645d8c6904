// The callback receiver from C++: the headers are C with C linkage, a lambda
// without captures is a callback, and the user pointer carries any object.
// Once a second it prints the frames received and the largest sample;
// `receiver_cpp SECONDS` ends after that long (default: when the window closes).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "messaging/sb_callback.h"

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : -1;
    std::atomic<float> peak{0.0f};
    SbReceiverOptions options;
    SB_InitReceiverOptions(&options);
    options.window_title = "Tolvane C++ example receiver";
    options.user = &peak;
    options.on_frames = [](void *user, const float *frames, int32_t count, int32_t channels, double,
                           const SbFrameTimes *) -> int32_t {
        float largest = 0.0f;
        for (int32_t i = 0; i < count * channels; ++i) {
            largest = std::max(largest, std::fabs(frames[i]));
        }
        auto &peak = *static_cast<std::atomic<float> *>(user);
        peak = std::max(peak.load(), largest);  // only this thread writes it
        return SB_RECEIVER_OK;
    };
    SbReceiverId receiver = 0;
    if (const int32_t result = SB_OpenReceiver(&options, &receiver); result != SB_RECEIVER_OK) {
        std::fprintf(stderr, "receiver_cpp: %s\n", SB_ReceiverErrorText(result));
        return 1;
    }
    for (int second = 0; seconds < 0 || second < seconds; ++second) {
        if (SB_WaitReceiver(receiver, 1000) == 1) {
            break;  // the window was closed
        }
        SbReceiverStatus status{};
        SB_GetReceiverStatus(receiver, &status);
        std::printf("%lld frames received, peak %.3f\n", static_cast<long long>(status.frames_received), peak.load());
        std::fflush(stdout);
    }
    SB_CloseReceiver(receiver);
    return 0;
}
