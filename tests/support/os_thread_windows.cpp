/*
 * Runs the function through CreateThread and waits without a time limit, so the stack-held Call
 * outlives its use; if no thread can be made, the function is not run.
 */
#include "tests/support/os_thread.h"

#include <windows.h>

namespace {

struct Call {
    void (*function)(void *);
    void *argument;
};

DWORD WINAPI Start(LPVOID parameter)
{
    const Call *call = static_cast<const Call *>(parameter);
    call->function(call->argument);
    return 0;
}

}  // namespace

void RunOnOsThread(void (*function)(void *), void *argument)
{
    Call call{function, argument};
    HANDLE thread = CreateThread(nullptr, 0, Start, &call, 0, nullptr);
    if (thread == nullptr) {
        return;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
