// The sender's start time stamp and window procedure.

#include "sender/sender.h"
#include "utils/utl.h"

Extended80 StartTimeStamp(const SYSTEMTIME &time)
{
    // Milliseconds join the seconds as a fraction, so 12 s and 345 ms are passed on as 12.345.
    const double seconds = time.wSecond + time.wMilliseconds * 0.001;
    return UTL_CalendarToUnix(time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, seconds);
}

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_KEYUP:
        if (wparam == PAUSE_KEY) {
            // Toggled on release, so a held key's auto-repeat cannot flip it again; OnSendTimer
            // returns at once while it is nonzero.
            paused = paused == 0 ? 1 : 0;
        }
        return 0;
    case WM_TIMER:
        OnSendTimer(window);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}
