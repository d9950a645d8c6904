// wsprintfA and GetTickCount of the Win32 layer.

#include <cstdarg>
#include <cstdio>

#include "platform/posix/layer_internal.h"

extern "C" {

int WINAPIV wsprintfA(LPSTR out, LPCSTR format, ...)
{
    // Win32 stores at most 1024 bytes, terminator included.
    constexpr int kMostBytes = 1024;
    if (out == nullptr || format == nullptr) {
        return 0;
    }
    va_list values;
    va_start(values, format);
    const int wanted = std::vsnprintf(out, kMostBytes, format, values);
    va_end(values);
    if (wanted < 0) {
        out[0] = '\0';
        return 0;
    }
    return wanted < kMostBytes ? wanted : kMostBytes - 1;
}

DWORD WINAPI GetTickCount(void)
{
    return static_cast<DWORD>(layer::NowMs());
}

}  // extern "C"
