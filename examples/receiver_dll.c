/*
 * A receiving application that uses tolvane.dll as a program in any language
 * does (C#, Delphi, Python): it includes no Tolvane header and links no
 * Tolvane library, but loads the DLL by name with LoadLibraryA, takes the
 * functions it needs with GetProcAddress, and describes the two records it
 * uses itself (their layout is fixed: see messaging/sb_callback.h). Every
 * function and both callbacks use the C calling convention (cdecl).
 *
 *   receiver_dll [SECONDS]      default 10; closing the window ends it sooner
 *
 * Once a second of stream it prints the frames so far, the format, the
 * largest sample, and how far SB_GetReadTime's answer lies ahead of the
 * frame's own time, in frames.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

typedef struct FrameTimes {  /* SbFrameTimes: 56 bytes */
    int64_t first_frame;     /*  0 */
    int32_t read_time_known; /*  8 */
    int32_t frame_time_kind; /* 12  0 none, 1 estimate, 2 exact */
    double read_time;        /* 16  seconds since 1970 */
    double frame_time;       /* 24 */
    uint8_t stamps[24];      /* 32  the two times as Extended80, and 4 bytes */
} FrameTimes;

typedef int32_t(__cdecl *FramesCallback)(void *, const float *, int32_t, int32_t, double, const FrameTimes *);

typedef struct Options { /* SbReceiverOptions: 32 bytes, then five pointers */
    int32_t struct_bytes;
    int32_t pace;
    double sample_rate;
    int32_t channels;
    int32_t frames_per_callback;
    int32_t show_window;
    int32_t latency_ms;  /* 28  0: the whole free room; above 0: about this many ms of frames kept waiting */
    const char *window_class;
    const char *window_title;
    FramesCallback on_frames;
    void *on_format;
    void *user;
} Options;

typedef void(__cdecl *InitOptions)(Options *);
typedef int32_t(__cdecl *Open)(const Options *, int32_t *);
typedef int32_t(__cdecl *Wait)(int32_t, int32_t);
typedef int32_t(__cdecl *Close)(int32_t);
typedef const char *(__cdecl *ErrorText)(int32_t);
typedef const char *(__cdecl *Version)(void);

static int64_t frames_seen, next_print;
static float peak;

static int32_t __cdecl OnFrames(void *user, const float *frames, int32_t count, int32_t channels, double rate,
                                const FrameTimes *times)
{
    int32_t i;
    (void)user;
    for (i = 0; i < count * channels; ++i) {
        peak = frames[i] > peak ? frames[i] : (-frames[i] > peak ? -frames[i] : peak);
    }
    frames_seen += count;
    if (times->first_frame >= next_print) {
        next_print = times->first_frame + (int64_t)rate;
        printf("dll: %lld frames, %d channels at %.0f/s, peak %.4f", (long long)frames_seen, (int)channels, rate,
               peak);
        if (times->read_time_known && times->frame_time_kind != 0) {
            printf(", read time ahead by %.4f frames (%s)", (times->read_time - times->frame_time) * rate,
                   times->frame_time_kind == 2 ? "exact" : "estimate");
        }
        printf("\n");
        fflush(stdout);
    }
    return 0;
}

int main(int argc, char **argv)
{
    HMODULE dll = LoadLibraryA("tolvane.dll");
    InitOptions init;
    Open open_receiver;
    Wait wait_receiver;
    Close close_receiver;
    ErrorText error_text;
    Version version;
    Options options;
    int32_t receiver = 0;
    int32_t result;
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    if (dll == NULL) {
        fprintf(stderr, "receiver_dll: tolvane.dll could not be loaded (error %lu)\n", GetLastError());
        return 1;
    }
    init = (InitOptions)(void (*)(void))GetProcAddress(dll, "SB_InitReceiverOptions");
    open_receiver = (Open)(void (*)(void))GetProcAddress(dll, "SB_OpenReceiver");
    wait_receiver = (Wait)(void (*)(void))GetProcAddress(dll, "SB_WaitReceiver");
    close_receiver = (Close)(void (*)(void))GetProcAddress(dll, "SB_CloseReceiver");
    error_text = (ErrorText)(void (*)(void))GetProcAddress(dll, "SB_ReceiverErrorText");
    version = (Version)(void (*)(void))GetProcAddress(dll, "SB_GetVersion");
    if (init == NULL || open_receiver == NULL || wait_receiver == NULL || close_receiver == NULL || error_text == NULL ||
        version == NULL) {
        fprintf(stderr, "receiver_dll: tolvane.dll lacks a function of the callback receiver\n");
        return 1;
    }
    printf("dll: tolvane.dll %s\n", version());
    init(&options);
    if (options.struct_bytes != (int32_t)sizeof options) {
        fprintf(stderr, "receiver_dll: the DLL's options are %d bytes, ours %d\n", (int)options.struct_bytes,
                (int)sizeof options);
        return 1;
    }
    options.on_frames = OnFrames;
    options.window_title = "Tolvane DLL receiver";
    options.show_window = 1;
    result = open_receiver(&options, &receiver);
    if (result != 0) {
        fprintf(stderr, "receiver_dll: %s\n", error_text(result));
        return 1;
    }
    wait_receiver(receiver, seconds * 1000);
    close_receiver(receiver);
    printf("dll: %lld frames in all\n", (long long)frames_seen);
    return frames_seen > 0 ? 0 : 1;
}
