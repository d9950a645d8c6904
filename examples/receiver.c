/*
 * The smallest receiving application: a callback receiver of class "TQuenrith"
 * that once a second of stream prints what came and the two times of a frame.
 * The module runs the window, the message loop and the consumer thread; this
 * program only takes the frames. Closing the window (Ctrl-C on Linux) ends it.
 */
#include <stdio.h>

#include "messaging/sb_callback.h"
#include "messaging/sb_version.h"

static int32_t OnFrames(void *user, const float *frames, int32_t count, int32_t channels, double rate,
                        const SbFrameTimes *times)
{
    static int64_t next_print;
    SbReceiverStatus status;
    (void)frames; /* interleaved samples: hand them on to whatever plays or records */
    if (times->first_frame >= next_print && SB_GetReceiverStatus(*(const SbReceiverId *)user, &status) == 0) {
        next_print = times->first_frame + (int64_t)rate;
        printf("frame %lld (fill %d), %d channels at %.0f/s: read time %.6f, own time %.6f s since 1970\n",
               (long long)times->first_frame, (int)status.fill_level, (int)channels, rate, times->read_time,
               times->frame_time);
        fflush(stdout);
    }
    (void)count;
    return SB_RECEIVER_OK;
}

int main(void)
{
    static SbReceiverId receiver;
    SbReceiverOptions options;
    int32_t result;

    printf("receiver: library %s\n", SB_GetVersion()); /* the release the loaded library is */
    SB_InitReceiverOptions(&options); /* 22050/s stereo until the sender says otherwise, real-time pace */
    options.on_frames = OnFrames;
    options.user = &receiver;
    options.window_title = "Tolvane example receiver";
    options.show_window = 1;
    result = SB_OpenReceiver(&options, &receiver);
    if (result != SB_RECEIVER_OK) {
        fprintf(stderr, "receiver: %s\n", SB_ReceiverErrorText(result));
        return 1;
    }
    SB_WaitReceiver(receiver, -1); /* until the window is closed */
    SB_CloseReceiver(receiver);
    return 0;
}
