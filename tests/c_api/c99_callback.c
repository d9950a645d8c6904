/* The callback receiver's header as a C99 program sees it (-std=c99
   -pedantic): it must compile there, and its records must have the layout
   that programs in other languages describe for themselves. */

#include <stddef.h>

#include "messaging/sb_callback.h"

static int32_t SB_CDECL Frames(void *user, const float *frames, int32_t count, int32_t channels, double rate,
                               const SbFrameTimes *times)
{
    (void)user;
    (void)frames;
    (void)count;
    (void)channels;
    (void)rate;
    (void)times;
    return SB_RECEIVER_OK;
}

/* 0 when the records have their fixed layout and the defaults are as the
   header says; otherwise the number of the first failing step. */
int tolvane_c99_callback_walkthrough(void)
{
    SbReceiverOptions options;
    SbReceiverId receiver = 5;
    if (sizeof(SbFrameTimes) != 56 || offsetof(SbFrameTimes, read_stamp) != 32 ||
        offsetof(SbFrameTimes, frame_stamp) != 42 || sizeof(SbReceiverStatus) != 40 ||
        sizeof(SbReceiverLatency) != 32 || offsetof(SbReceiverLatency, raised) != 24) {
        return 1;
    }
    if (offsetof(SbReceiverOptions, latency_ms) != 28 || offsetof(SbReceiverOptions, window_class) != 32 ||
        offsetof(SbReceiverOptions, user) != 32 + 4 * sizeof(void *)) {
        return 2;
    }
    SB_InitReceiverOptions(&options);
    if (options.struct_bytes != (int32_t)sizeof options || options.pace != SB_PACE_REALTIME ||
        options.sample_rate != 22050.0 || options.channels != 2 || options.frames_per_callback != 1024 ||
        options.latency_ms != 0 || options.window_class != NULL || options.on_frames != NULL) {
        return 3;
    }
    if (SB_OpenReceiver(&options, &receiver) != SB_RECEIVER_ERR_ARGUMENT || receiver != 0) {
        return 4; /* no frames callback */
    }
    options.on_frames = Frames;
    options.frames_per_callback = SB_MAX_FRAMES_PER_CALLBACK + 1;
    if (SB_OpenReceiver(&options, &receiver) != SB_RECEIVER_ERR_ARGUMENT) {
        return 5;
    }
    if (SB_ReceiverErrorText(SB_RECEIVER_ERR_HANDLE)[0] == '\0') {
        return 6;
    }
    return 0;
}
