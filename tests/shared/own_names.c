/*
 * A program with Sleep and GetTickCount of its own, as a port of a Windows
 * program brings them in a shim, linked with the shared library. Both count
 * their calls. It opens a callback receiver (hidden window of class
 * "TQuenrith"), takes a stream until `seconds` of frames have come or the
 * window is closed, and prints one line:
 *
 *   own Sleep N, own GetTickCount N, blocks B, refused R, frames F
 *
 * The program's own calls must reach its own functions (it makes one of
 * each before it opens the receiver, and says so if they were not counted);
 * the library's calls must stay inside the library.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "messaging/sb_callback.h"

static long sleep_calls;
static long tick_calls;

/* The shim: a tick that starts at 0 with the program, as some ports make it. */
unsigned int GetTickCount(void);
void Sleep(unsigned int milliseconds);

unsigned int GetTickCount(void)
{
    static struct timespec start;
    struct timespec now;
    ++tick_calls;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (start.tv_sec == 0 && start.tv_nsec == 0) {
        start = now;
    }
    return (unsigned int)((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
}

void Sleep(unsigned int milliseconds)
{
    struct timespec wait;
    ++sleep_calls;
    wait.tv_sec = milliseconds / 1000;
    wait.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&wait, NULL);
}

static int32_t OnFrames(void *user, const float *frames, int32_t count, int32_t channels, double rate,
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

int main(int argc, char **argv)
{
    SbReceiverOptions options;
    SbReceiverStatus status;
    SbReceiverId receiver;
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    int32_t result;
    long waits = 0;

    Sleep(0);
    (void)GetTickCount();
    if (sleep_calls != 1 || tick_calls != 1) {
        fprintf(stderr, "own_names: the program's own calls did not reach its own functions\n");
        return 2;
    }
    sleep_calls = 0;
    tick_calls = 0;

    SB_InitReceiverOptions(&options);
    options.on_frames = OnFrames;
    result = SB_OpenReceiver(&options, &receiver);
    if (result != SB_RECEIVER_OK) {
        fprintf(stderr, "own_names: %s\n", SB_ReceiverErrorText(result));
        return 1;
    }
    /* Frames of `seconds` at the default rate, or the window closed; a generous end otherwise. */
    while (SB_WaitReceiver(receiver, 100) == 0 && ++waits < 1200) {
        if (SB_GetReceiverStatus(receiver, &status) == SB_RECEIVER_OK &&
            (double)status.frames_delivered >= seconds * 22050.0) {
            break;
        }
    }
    SB_GetReceiverStatus(receiver, &status);
    SB_CloseReceiver(receiver);
    printf("own Sleep %ld, own GetTickCount %ld, blocks %lld, refused %lld, frames %lld\n", sleep_calls, tick_calls,
           (long long)status.blocks, (long long)status.blocks_refused, (long long)status.frames_delivered);
    return 0;
}
