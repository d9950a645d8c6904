// Threads and events of the Win32 layer: CreateThread, CreateEventA and the
// waits on their handles.
//
// A thread's handle is a record shared by the handle's owner and the thread
// itself; whichever lets go last frees it, so a handle may be closed before or
// after the thread ends. An event's record belongs to its handle. Both records
// begin with their kind, which tells WaitForSingleObject and CloseHandle what
// a handle is.

#include "platform/win32.h"
#include "platform/posix/layer_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include <sched.h>

namespace {

enum class HandleKind : uint32_t { Thread = 0x54485244u, Event = 0x45564e54u };

struct LayerThread {
    HandleKind kind;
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

struct LayerEvent {
    HandleKind kind;
    pthread_mutex_t lock;
    pthread_cond_t set_signal;  // broadcast whenever the event is set
    bool manual_reset;
    bool set;
    std::atomic<int32_t> setting;  // SetEvent calls under way, which CloseHandle waits for
};

HandleKind layer_handle__kind(HANDLE handle)
{
    return *static_cast<const HandleKind *>(handle);
}

void layer_handle__init_cond(pthread_cond_t *cond)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);  // timed waits do not follow the wall clock
    pthread_cond_init(cond, &attributes);
    pthread_condattr_destroy(&attributes);
}

// The monotonic time `milliseconds` from now.
timespec layer_handle__deadline(DWORD milliseconds)
{
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(milliseconds / 1000);
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return until;
}

DWORD layer_event__wait(LayerEvent *event, DWORD milliseconds)
{
    const timespec until = layer_handle__deadline(milliseconds);
    pthread_mutex_lock(&event->lock);
    int waited = 0;
    while (!event->set && waited != ETIMEDOUT) {
        waited = milliseconds == INFINITE ? pthread_cond_wait(&event->set_signal, &event->lock)
                                          : pthread_cond_timedwait(&event->set_signal, &event->lock, &until);
    }
    const bool set = event->set;
    if (set && !event->manual_reset) {
        event->set = false;
    }
    pthread_mutex_unlock(&event->lock);
    return set ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name)
{
    if (name != nullptr) {
        return nullptr;  // named events are not offered
    }
    auto *event = new (std::nothrow) LayerEvent{};
    if (event == nullptr) {
        return nullptr;
    }
    event->kind = HandleKind::Event;
    pthread_mutex_init(&event->lock, nullptr);
    layer_handle__init_cond(&event->set_signal);
    event->manual_reset = manual_reset != FALSE;
    event->set = initial_state != FALSE;
    return event;
}

BOOL WINAPI SetEvent(HANDLE handle)
{
    if (handle == nullptr || layer::IsFileHandle(handle) || layer_handle__kind(handle) != HandleKind::Event) {
        return FALSE;
    }
    auto *event = static_cast<LayerEvent *>(handle);
    event->setting.fetch_add(1, std::memory_order_acq_rel);
    pthread_mutex_lock(&event->lock);
    event->set = true;
    pthread_mutex_unlock(&event->lock);
    // Told after the lock is let go, so that a waiter that wakes does not
    // find it still held and sleep once more; a waiter reads `set` under the
    // lock, so none misses it. A waiter woken by this call may close the
    // event at once: the close waits until the call is done with it.
    pthread_cond_broadcast(&event->set_signal);
    event->setting.fetch_sub(1, std::memory_order_release);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE handle)
{
    if (handle == nullptr || layer::IsFileHandle(handle) || layer_handle__kind(handle) != HandleKind::Event) {
        return FALSE;
    }
    auto *event = static_cast<LayerEvent *>(handle);
    pthread_mutex_lock(&event->lock);
    event->set = false;
    pthread_mutex_unlock(&event->lock);
    return TRUE;
}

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
    thread->kind = HandleKind::Thread;
    pthread_mutex_init(&thread->lock, nullptr);
    layer_handle__init_cond(&thread->ended_signal);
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
    if (handle == nullptr || layer::IsFileHandle(handle)) {
        return WAIT_FAILED;
    }
    if (layer_handle__kind(handle) == HandleKind::Event) {
        return layer_event__wait(static_cast<LayerEvent *>(handle), milliseconds);
    }
    auto *thread = static_cast<LayerThread *>(handle);
    const timespec until = layer_handle__deadline(milliseconds);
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
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    if (layer::IsFileHandle(handle)) {
        return layer::CloseFileHandle(handle);
    }
    if (layer_handle__kind(handle) == HandleKind::Event) {
        auto *event = static_cast<LayerEvent *>(handle);
        while (event->setting.load(std::memory_order_acquire) != 0) {
            sched_yield();
        }
        pthread_cond_destroy(&event->set_signal);
        pthread_mutex_destroy(&event->lock);
        delete event;
        return TRUE;
    }
    layer_thread__release(static_cast<LayerThread *>(handle));
    return TRUE;
}

}  // extern "C"
