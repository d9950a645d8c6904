// Threads of the Win32 layer: CreateThread and the waits on its handle.
//
// A handle is a record shared by the handle's owner and the thread itself;
// whichever lets go last frees it, so a handle may be closed before or after
// the thread ends.

#include "platform/win32.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

namespace {

struct LayerThread {
    pthread_mutex_t lock;
    pthread_cond_t ended_signal;  // broadcast once, when `ended` becomes true
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    bool ended;
    DWORD exit_code;
    int holders;  // the handle and the running thread
};

void layer_thread__release(LayerThread *thread)
{
    pthread_mutex_lock(&thread->lock);
    const bool last = --thread->holders == 0;
    pthread_mutex_unlock(&thread->lock);
    if (last) {
        pthread_cond_destroy(&thread->ended_signal);
        pthread_mutex_destroy(&thread->lock);
        delete thread;
    }
}

void *layer_thread__run(void *argument)
{
    auto *thread = static_cast<LayerThread *>(argument);
    const DWORD exit_code = thread->start(thread->parameter);
    pthread_mutex_lock(&thread->lock);
    thread->exit_code = exit_code;
    thread->ended = true;
    pthread_cond_broadcast(&thread->ended_signal);
    pthread_mutex_unlock(&thread->lock);
    layer_thread__release(thread);
    return nullptr;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                           DWORD *thread_id)
{
    static std::atomic<uint32_t> next_id{1};  // threads may be started from several threads
    if (start == nullptr) {
        return nullptr;
    }
    auto *thread = new (std::nothrow) LayerThread{};
    if (thread == nullptr) {
        return nullptr;
    }
    pthread_mutex_init(&thread->lock, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);  // timed waits do not follow the wall clock
    pthread_cond_init(&thread->ended_signal, &attributes);
    pthread_condattr_destroy(&attributes);
    thread->start = start;
    thread->parameter = parameter;
    thread->holders = 2;
    pthread_t id;
    if (pthread_create(&id, nullptr, layer_thread__run, thread) != 0) {
        thread->holders = 1;
        layer_thread__release(thread);
        return nullptr;
    }
    pthread_detach(id);
    if (thread_id != nullptr) {
        *thread_id = next_id.fetch_add(1, std::memory_order_relaxed);
    }
    return thread;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    auto *thread = static_cast<LayerThread *>(handle);
    if (thread == nullptr) {
        return WAIT_FAILED;
    }
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(milliseconds / 1000);
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&thread->lock);
    int waited = 0;
    while (!thread->ended && waited != ETIMEDOUT) {
        waited = milliseconds == INFINITE ? pthread_cond_wait(&thread->ended_signal, &thread->lock)
                                          : pthread_cond_timedwait(&thread->ended_signal, &thread->lock, &until);
    }
    const bool ended = thread->ended;
    pthread_mutex_unlock(&thread->lock);
    return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI GetExitCodeThread(HANDLE handle, DWORD *exit_code)
{
    auto *thread = static_cast<LayerThread *>(handle);
    if (thread == nullptr || exit_code == nullptr) {
        return FALSE;
    }
    pthread_mutex_lock(&thread->lock);
    *exit_code = thread->ended ? thread->exit_code : STILL_ACTIVE;
    pthread_mutex_unlock(&thread->lock);
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle)
{
    if (handle == nullptr) {
        return FALSE;
    }
    layer_thread__release(static_cast<LayerThread *>(handle));
    return TRUE;
}

}  // extern "C"
