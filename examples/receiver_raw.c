/*
 * A receiving application on the module's own calls, for those who want the
 * plumbing in their hands (receiver.c does the same on the callback receiver):
 * a window of class "TQuenrith" that takes the sender's audio blocks into a
 * SampleBuffer, and a consumer thread that reads them out at the stream's pace
 * and once a second prints how many frames wait and the time of the next one.
 *
 * Two threads share the buffer and nothing else:
 *   the window's thread   SB_OnCopyData for every WM_COPYDATA (the producer)
 *   the consumer thread   SB_ReadFloat and SB_GetReadTime (the consumer)
 *
 * Build it against the installed package (see CMakeLists.txt beside it); run
 * it, then `tolvane` to stream into it. Ctrl-C or closing the window ends it.
 */
#include <stdatomic.h>
#include <stdio.h>

#include "messaging/sb_receive.h"
#include "platform/win32.h"
#include "utils/utl.h"

static SampleBuffer *buffer; /* the one ring; SB_Create makes it */
static atomic_int running = 1;

/* Every audio message goes to the module, and its answer back to the sender. */
static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_COPYDATA:
        return SB_OnCopyData(buffer, (const COPYDATASTRUCT *)lparam);
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}

/* Takes out as many frames as the stream's rate says are due, the way a sound
   card would; a real application hands them on instead of dropping them. */
static DWORD WINAPI Consume(LPVOID unused)
{
    static float left[4096], right[4096];
    const DWORD started = GetTickCount();
    DWORD last_print = started;
    double consumed = 0.0;
    (void)unused;
    while (atomic_load(&running)) {
        const DWORD now = GetTickCount();
        const double due = (now - started) / 1000.0 * SB_GetSampleRate(buffer) - consumed;
        const int32_t wanted = due > 4096.0 ? 4096 : (int32_t)due;
        if (wanted > 0) {
            /* Like a sound card, it plays on when the ring runs dry: time
               that found no frames is not made up later. */
            consumed += wanted;
            SB_ReadFloat(buffer, wanted, left, right);
        }
        if (now - last_print >= 1000) {
            Extended80 next;
            last_print = now;
            if (SB_GetReadTime(buffer, &next)) {
                printf("fill %5d frames, next frame at %.6f s since 1970\n", (int)SB_FillLevel(buffer),
                       UTL_Ext80ToDouble(next));
            } else {
                printf("fill %5d frames, no time stamp yet\n", (int)SB_FillLevel(buffer));
            }
            fflush(stdout);
        }
        Sleep(10);
    }
    return 0;
}

int main(void)
{
    WNDCLASSEXA window_class = {0};
    HWND window;
    HANDLE consumer;
    MSG message;

    UTL_Init();
    if (!SB_Create(&buffer, 22050.0, 2)) { /* the sender asks for rate and channels */
        fprintf(stderr, "receiver: no memory for the sample buffer\n");
        return 1;
    }
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = WindowProc;
    window_class.hInstance = GetModuleHandleA(NULL);
    window_class.lpszClassName = RECEIVER_CLASS_NAME; /* "TQuenrith": the class the sender looks for */
    if (!RegisterClassExA(&window_class)) {
        fprintf(stderr, "receiver: the window class could not be registered\n");
        return 1;
    }
    window = CreateWindowExA(0, RECEIVER_CLASS_NAME, "Tolvane raw example receiver", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                             CW_USEDEFAULT, 320, 120, NULL, NULL, window_class.hInstance, NULL);
    if (window == NULL) {
        fprintf(stderr, "receiver: the window could not be created\n");
        return 1;
    }
    ShowWindow(window, SW_SHOWDEFAULT);

    consumer = CreateThread(NULL, 0, Consume, NULL, 0, NULL);
    if (consumer == NULL) {
        fprintf(stderr, "receiver: the consumer thread could not be started\n");
        return 1;
    }
    while (GetMessageA(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }

    atomic_store(&running, 0);
    WaitForSingleObject(consumer, INFINITE);
    CloseHandle(consumer);
    SB_Destroy(&buffer);
    return 0;
}
