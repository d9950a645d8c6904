// Kernel services of the Win32 layer: time, sleeping, critical sections.

#include "platform/posix/layer_internal.h"

#include <cerrno>
#include <ctime>

extern "C" {

void WINAPI GetSystemTime(LPSYSTEMTIME time)
{
    if (time == nullptr) {
        return;
    }
    timespec now{};
    // One reading supplies both the calendar fields and the milliseconds, so the two cannot
    // straddle a second boundary.
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    tm utc{};
    gmtime_r(&seconds, &utc);
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1; weekdays start
    // at Sunday = 0 on both sides.
    time->wYear = static_cast<WORD>(utc.tm_year + 1900);
    time->wMonth = static_cast<WORD>(utc.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
    time->wDay = static_cast<WORD>(utc.tm_mday);
    time->wHour = static_cast<WORD>(utc.tm_hour);
    time->wMinute = static_cast<WORD>(utc.tm_min);
    time->wSecond = static_cast<WORD>(utc.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

DWORD WINAPI GetTickCount(void)
{
    // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; unsigned
    // subtraction of two counts still gives the right interval across one wrap.
    return static_cast<DWORD>(layer::NowMs());
}

void WINAPI Sleep(DWORD milliseconds)
{
    // The split keeps tv_nsec below one second, as nanosleep requires: 1500 gives 1 s and
    // 500000000 ns.
    timespec rest{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // Signals interrupt nanosleep; the caller asked for the whole pause.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_init(&section->mutex, nullptr);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_lock(&section->mutex);
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_unlock(&section->mutex);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    // No thread may hold the mutex or wait for it here; it needs initializing again before another
    // use.
    pthread_mutex_destroy(&section->mutex);
}

}
