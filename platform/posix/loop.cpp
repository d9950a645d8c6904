// Message queues, the message loop, timers and SendMessageA of the Win32 layer.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/posix/layer_internal.h"

namespace layer {

namespace {

// Both ends are non-blocking: DrainWake reads until nothing is left and must not hang there, and a
// poster must not stall on a full pipe. When pipe2 fails the outputs keep the values the caller
// gave them.
void MakePipe(int *read_end, int *write_end)
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        *read_end = ends[0];
        *write_end = ends[1];
    }
}

// The byte stays in the pipe until DrainWake reads it, so a wake that arrives after the loop found
// its queue empty but before it waits still ends that wait.
void Wake(const ThreadQueue &queue)
{
    if (queue.wake_write >= 0) {
        const char byte = 1;
        // On a full pipe the write fails, but the unread bytes already make the read end ready, so
        // the result does not matter.
        [[maybe_unused]] const auto ignored = write(queue.wake_write, &byte, 1);
    }
}

void DrainWake(const ThreadQueue &queue)
{
    char bytes[64];
    // The read fails once the pipe is empty, which ends the loop. Many wakes thus collapse into
    // one; the messages themselves are counted by the queue, not by the bytes.
    while (queue.wake_read >= 0 && read(queue.wake_read, bytes, sizeof bytes) > 0) {
    }
}

void Stamp(MSG &message)
{
    message.time = GetTickCount();
    message.pt = POINT{0, 0};
}

// A posted message for the calling thread, oldest first.
bool TakePosted(ThreadQueue &queue, MSG *out)
{
    std::lock_guard<std::mutex> hold(queue.lock);
    if (queue.posted.empty()) {
        return false;
    }
    *out = queue.posted.front();
    queue.posted.pop_front();
    // A WM_CLOSE posted directly through PostMessageA was never counted, so the test keeps the
    // count from falling below zero.
    if (out->message == WM_CLOSE && queue.close_requests > 0) {
        --queue.close_requests;
    }
    return true;
}

// A due timer of the calling thread's windows becomes WM_TIMER. Timers are
// synthesized when they are asked for, so at most one is ever pending.
bool TakeDueTimer(MSG *out, int64_t now, int64_t *next_due)
{
    *next_due = INT64_MAX;
    // The search stops at the first due timer, so next_due is the earliest deadline of all timers
    // only when the result is false.
    for (const auto &window : OwnWindows()) {
        for (Timer &timer : window->timers) {
            MSG message{};
            message.hwnd = window->handle;
            message.message = WM_TIMER;
            message.wParam = timer.id;
            if (timer.due_ms <= now) {
                // The next one is a period after this one; a loop that was held
                // up gets one WM_TIMER, not a burst, and the next a period later.
                timer.due_ms += timer.period_ms;
                if (timer.due_ms <= now) {
                    // With a period of 100 and a deadline of 1000, a call at 1050 moves the
                    // deadline to 1100 and keeps the beat. A call at 1350 finds 1100 already past
                    // and sets 1450.
                    timer.due_ms = now + timer.period_ms;
                }
                Stamp(message);
                *out = message;
                return true;
            }
            *next_due = std::min(*next_due, timer.due_ms);
        }
    }
    return false;
}

// The descriptors besides the sockets that a wait of the loop watches: the
// wake pipe, and the terminal and close signals where this thread owns them.
std::vector<pollfd> LoopWaitFds(const ThreadQueue &queue)
{
    std::vector<pollfd> extra;
    if (queue.wake_read >= 0) {
        // The wake pipe must go in first: HandleLoopWaitFds looks for it at index 0 only.
        extra.push_back(pollfd{queue.wake_read, POLLIN, 0});
    }
    TerminalAddWaitFds(&extra);
    return extra;
}

void HandleLoopWaitFds(const ThreadQueue &queue, const std::vector<pollfd> &extra)
{
    // Without a wake pipe, index 0 may hold a terminal descriptor, so the descriptor is compared
    // before draining.
    if (!extra.empty() && extra[0].fd == queue.wake_read && extra[0].revents != 0) {
        DrainWake(queue);
    }
    TerminalHandleReady(extra);
}

void FlushOwnWindows()
{
    for (const auto &window : OwnWindows()) {
        TerminalFlush(*window);
    }
}

}  // namespace

// Only looks up: the result is null for a thread that has not yet gone through QueueOfThisThread.
// The shared pointer keeps the queue alive after the layer's lock is released.
std::shared_ptr<ThreadQueue> QueueOfThread(pthread_t thread)
{
    std::lock_guard<std::mutex> hold(g_layer.lock);
    for (const auto &entry : g_layer.queues) {
        if (pthread_equal(entry.first, thread) != 0) {
            return entry.second;
        }
    }
    return nullptr;
}

// The lock is released between the lookup and the insertion. That cannot create two queues for a
// thread, because the entry is added here only by the thread it belongs to.
std::shared_ptr<ThreadQueue> QueueOfThisThread()
{
    const pthread_t self = pthread_self();
    if (auto queue = QueueOfThread(self)) {
        return queue;
    }
    auto queue = std::make_shared<ThreadQueue>();
    MakePipe(&queue->wake_read, &queue->wake_write);
    std::lock_guard<std::mutex> hold(g_layer.lock);
    g_layer.queues[self] = queue;
    return queue;
}

void PostToThread(pthread_t thread, const MSG &message)
{
    std::shared_ptr<ThreadQueue> queue = QueueOfThread(thread);
    if (queue == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(queue->lock);
        queue->posted.push_back(message);
    }
    // Waking comes after the push, so the woken loop finds the message.
    Wake(*queue);
}

void PostCloseRequest(HWND handle)
{
    std::shared_ptr<Window> window = FindLocalWindow(handle);
    if (window == nullptr) {
        return;
    }
    if (std::shared_ptr<ThreadQueue> queue = QueueOfThread(window->owner)) {
        // Counted before the message is posted: were it the other way round, the owner could take
        // the WM_CLOSE first, skip the decrement and leave the count raised for
        // CloseRequestedHere.
        ++queue->close_requests;
    }
    PostMessageA(handle, WM_CLOSE, 0, 0);
}

void DropTimersOf(HWND handle)
{
    if (auto window = FindLocalWindow(handle)) {
        window->timers.clear();
    }
}

}  // namespace layer

using namespace layer;

extern "C" {

BOOL WINAPI PostMessageA(HWND handle, UINT message, WPARAM wparam, LPARAM lparam)
{
    std::shared_ptr<Window> window = FindLocalWindow(handle);
    if (window == nullptr) {
        return FALSE;  // posting to windows of other processes is not offered
    }
    MSG posted{};
    posted.hwnd = handle;
    posted.message = message;
    posted.wParam = wparam;
    posted.lParam = lparam;
    Stamp(posted);
    PostToThread(window->owner, posted);
    return TRUE;
}

void WINAPI PostQuitMessage(int exit_code)
{
    std::shared_ptr<ThreadQueue> queue = QueueOfThisThread();
    std::lock_guard<std::mutex> hold(queue->lock);
    // Quitting is a flag rather than a queued message, so GetMessageA hands out everything already
    // posted before it reports WM_QUIT. No wake is needed, since the queue is the caller's own.
    queue->quit = true;
    queue->quit_code = exit_code;
}

BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT first, UINT last)
{
    // Every caller takes all messages of its thread: filters are refused.
    if (message == nullptr || window != nullptr || first != 0 || last != 0) {
        return -1;
    }
    std::shared_ptr<ThreadQueue> queue = QueueOfThisThread();
    bool served_just_now = false;
    for (;;) {
        // Messages sent from elsewhere come first, as on Win32, then keys and
        // close requests become posted messages (unless the wait below has
        // just done both): a timer is due only when nothing else waits.
        if (!served_just_now) {
            std::vector<pollfd> extra = LoopWaitFds(*queue);
            // A timeout of 0 collects what is ready without blocking.
            ServeThreadSockets(0, &extra);
            HandleLoopWaitFds(*queue, extra);
        }
        served_just_now = false;
        if (TakePosted(*queue, message)) {
            return message->message == WM_QUIT ? FALSE : TRUE;
        }
        {
            std::lock_guard<std::mutex> hold(queue->lock);
            if (queue->quit) {
                // Cleared so that one PostQuitMessage yields one WM_QUIT.
                queue->quit = false;
                *message = MSG{};
                message->message = WM_QUIT;
                message->wParam = static_cast<WPARAM>(queue->quit_code);
                Stamp(*message);
                return FALSE;
            }
        }
        int64_t next_due = INT64_MAX;
        const int64_t now = NowMs();
        if (TakeDueTimer(message, now, &next_due)) {
            return TRUE;
        }
        // Drawing is put off until the loop is about to wait, so several text changes made by
        // handlers show up as one redraw.
        FlushOwnWindows();
        // With no timer the wait is -1, without limit. A timer due at 5040 when now is 5000 gives
        // 40.
        const int64_t wait = next_due == INT64_MAX ? -1 : std::max<int64_t>(0, next_due - now);
        std::vector<pollfd> extra = LoopWaitFds(*queue);
        // Capped at INT_MAX because narrowing a larger value could make it negative.
        ServeThreadSockets(static_cast<int>(std::min<int64_t>(wait, INT_MAX)), &extra);
        served_just_now = true;
        HandleLoopWaitFds(*queue, extra);
    }
}

BOOL WINAPI TranslateMessage(const MSG *)
{
    return FALSE;  // no character messages are made
}

LRESULT WINAPI DispatchMessageA(const MSG *message)
{
    if (message == nullptr) {
        return 0;
    }
    std::shared_ptr<Window> window = FindLocalWindow(message->hwnd);
    if (window == nullptr) {
        return 0;
    }
    // The local shared pointer keeps the window object alive until its procedure returns, even if
    // the procedure destroys the window.
    return window->procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

UINT_PTR WINAPI SetTimer(HWND handle, UINT_PTR id, UINT milliseconds, TIMERPROC callback)
{
    std::shared_ptr<Window> window = FindLocalWindow(handle);
    // Timers reach the window procedure as WM_TIMER; callbacks are not offered.
    if (window == nullptr || !IsOwnedByThisThread(*window) || callback != nullptr) {
        return 0;
    }
    // USER_TIMER_MINIMUM and MAXIMUM of Win32.
    const UINT period = std::clamp<UINT>(milliseconds, 10, 0x7FFFFFFF);
    // An id already in use is rearmed, not added twice, and its deadline starts again from now. A
    // request for 3 ms gets a period of 10.
    for (Timer &timer : window->timers) {
        if (timer.id == id) {
            timer.period_ms = period;
            timer.due_ms = NowMs() + period;
            // Zero means failure to the caller, so a timer with id 0 is reported as 1.
            return id != 0 ? id : 1;
        }
    }
    Timer timer;
    timer.id = id;
    timer.period_ms = period;
    timer.due_ms = NowMs() + period;
    window->timers.push_back(timer);
    return id != 0 ? id : 1;
}

BOOL WINAPI KillTimer(HWND handle, UINT_PTR id)
{
    std::shared_ptr<Window> window = FindLocalWindow(handle);
    if (window == nullptr || !IsOwnedByThisThread(*window)) {
        return FALSE;
    }
    const auto before = window->timers.size();
    // The loop makes WM_TIMER on demand and queues none, so an erased timer leaves no late message
    // behind.
    std::erase_if(window->timers, [id](const Timer &timer) { return timer.id == id; });
    return window->timers.size() != before ? TRUE : FALSE;
}

// A window of the calling thread is served by a direct call. Other windows, in this process or
// another, are reached through their socket and only with WM_COPYDATA; anything else returns 0 as
// unanswered.
LRESULT WINAPI SendMessageTimeoutA(HWND handle, UINT message, WPARAM wparam, LPARAM lparam, UINT flags,
                                   UINT timeout_ms, PDWORD_PTR result)
{
    (void)flags;
    LRESULT answer = 0;
    bool answered = false;
    if (std::shared_ptr<Window> window = FindLocalWindow(handle)) {
        if (IsOwnedByThisThread(*window)) {
            // Runs at once, ahead of posted messages, and timeout_ms has no effect here.
            answer = window->procedure(handle, message, wparam, lparam);
            answered = true;
        } else if (message == WM_COPYDATA && lparam != 0) {
            answered = SendCopyDataRemote(window->socket_name, nullptr, reinterpret_cast<HWND>(wparam),
                                          reinterpret_cast<const COPYDATASTRUCT *>(lparam), timeout_ms, &answer);
        }
    } else if (std::shared_ptr<Proxy> proxy = FindProxy(handle); proxy != nullptr && message == WM_COPYDATA &&
                                                                  lparam != 0) {
        answered = SendCopyDataRemote(proxy->socket_name, proxy, reinterpret_cast<HWND>(wparam),
                                      reinterpret_cast<const COPYDATASTRUCT *>(lparam), timeout_ms, &answer);
    }
    if (result != nullptr) {
        *result = static_cast<DWORD_PTR>(answer);
    }
    return answered ? 1 : 0;
}

LRESULT WINAPI SendMessageA(HWND handle, UINT message, WPARAM wparam, LPARAM lparam)
{
    DWORD_PTR answer = 0;
    // The success result is dropped, so a caller cannot tell an unanswered message from an answer
    // of 0.
    SendMessageTimeoutA(handle, message, wparam, lparam, SMTO_NORMAL, LAYER_SEND_TIMEOUT_MS, &answer);
    return static_cast<LRESULT>(answer);
}

}  // extern "C"
