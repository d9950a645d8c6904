// State shared by the parts of the Win32 layer (C++ only, not for callers).
//
// Handles: windows of this process and proxies for windows of other processes
// share one handle space; values count up and are never reused, so a stale
// handle is simply unknown.
//
// Locking: g_layer.lock guards the tables. A window's connections, timers and
// text belong to its owning thread and are touched by that thread only. No
// lock is held while a window procedure runs.
#ifndef TOLVANE_PLATFORM_POSIX_LAYER_INTERNAL_H
#define TOLVANE_PLATFORM_POSIX_LAYER_INTERNAL_H

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace layer {

struct WindowClass {
    std::string name;
    WNDPROC procedure = nullptr;
};

struct Timer {
    UINT_PTR id = 0;
    UINT period_ms = 0;
    int64_t due_ms = 0;
};

// Bytes received and not yet handled. Grows to the largest frame seen and is
// reused, so steady traffic allocates nothing; unlike std::vector it does not
// clear the room it is about to receive into.
struct ByteBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t size = 0;

    // The capacity that Reserve(more) leaves.
    size_t CapacityFor(size_t more) const
    {
        if (capacity - size >= more) {
            return capacity;
        }
        size_t grown = capacity == 0 ? 4096 : capacity;
        while (grown - size < more) {
            grown *= 2;
        }
        return grown;
    }

    // Room for at least `more` bytes behind the current ones.
    uint8_t *Reserve(size_t more)
    {
        const size_t grown = CapacityFor(more);
        if (grown != capacity) {
            std::unique_ptr<uint8_t[]> larger(new uint8_t[grown]);  // left uninitialised: it is filled by recv
            if (size > 0) {
                std::memcpy(larger.get(), bytes.get(), size);
            }
            bytes = std::move(larger);
            capacity = grown;
        }
        return bytes.get() + size;
    }

    // Drops the first `count` bytes.
    void Consume(size_t count)
    {
        if (count >= size) {
            size = 0;
            return;
        }
        std::memmove(bytes.get(), bytes.get() + count, size - count);
        size -= count;
    }
};

// One accepted connection of a window's socket.
struct Connection {
    int fd = -1;
    ByteBuffer incoming;
    int64_t frame_since_ms = 0;  // first byte of the frame still incomplete in `incoming`; 0: none
    int64_t active_ms = 0;       // accepted, last read from or last answered
    bool dispatching = false;    // a request of it is with the window procedure
    bool answered = false;       // it has exchanged a whole request and its reply
    size_t charged = 0;          // what `incoming` counts in the process's bound on buffers
    std::vector<uintptr_t> proxies;  // keys of the senders its frames named, oldest first
};

struct Window {
    HWND handle = nullptr;
    std::string class_name;
    std::string title;
    WNDPROC procedure = nullptr;
    pthread_t owner{};
    int listen_fd = -1;
    std::string socket_name;  // file name in the socket directory
    std::vector<Connection> connections;
    int last_served_fd = -1;  // where the next round of serving begins
    std::vector<Timer> timers;
    std::vector<std::string> rows;  // the window's text, row by row
    std::vector<UINT> allowed_messages;  // by ChangeWindowMessageFilterEx; nothing is filtered either way
    bool destroying = false;  // DestroyWindow has begun
    bool destroyed = false;
};

// A window of another process (or another thread of this one), known by the
// name of its socket. One that FindWindowA returned lives until its socket is
// found dead; one known only as the sender of requests lives while a
// connection that named it is open (each connection keeps a few).
struct Proxy {
    HWND handle = nullptr;
    std::string socket_name;
    std::mutex io;  // one round trip at a time on fd
    int fd = -1;    // connection kept between calls; -1 when none
    bool found = false;  // returned by FindWindowA
    int named_by = 0;    // open connections whose frames named it

    Proxy() = default;
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;
    ~Proxy()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The message queue of one thread.
struct ThreadQueue {
    std::mutex lock;
    std::deque<MSG> posted;
    bool quit = false;
    int quit_code = 0;
    int wake_read = -1;  // a byte arrives when another thread posts
    int wake_write = -1;
    // WM_CLOSE posted for a close signal or Ctrl-C and not yet taken: the
    // thread's calls to other processes give up meanwhile.
    std::atomic<int> close_requests{0};
};

struct LayerState {
    std::mutex lock;
    uintptr_t next_handle = 0x10010;
    uint32_t next_window_serial = 1;
    std::map<std::string, WindowClass> classes;
    std::map<uintptr_t, std::shared_ptr<Window>> windows;
    std::map<uintptr_t, std::shared_ptr<Proxy>> proxies;
    std::map<std::string, uintptr_t> proxy_by_socket;
    std::map<pthread_t, std::shared_ptr<ThreadQueue>> queues;
    HWND active_window = nullptr;  // owns the terminal
};

extern LayerState g_layer;

// ---- Tables (lock taken inside) ----
std::shared_ptr<Window> FindLocalWindow(HWND handle);
std::shared_ptr<Proxy> FindProxy(HWND handle);
HWND NewHandle();  // call with g_layer.lock held
std::shared_ptr<ThreadQueue> QueueOfThread(pthread_t thread);
std::shared_ptr<ThreadQueue> QueueOfThisThread();
bool IsOwnedByThisThread(const Window &window);
// The live windows of the calling thread.
std::vector<std::shared_ptr<Window>> OwnWindows();

// ---- Time ----
int64_t NowMs();

// ---- Sockets (ipc_names.cpp, ipc_call.cpp, ipc_serve.cpp, ipc_find.cpp) ----
// The per-user directory of window sockets; "" when it cannot be used safely.
std::string SocketDirectory();
// How the socket names of a class's windows begin: "c", the class name in
// hexadecimal, ".". The pid and a serial of the window follow.
std::string SocketPrefixOf(const std::string &class_name);
bool OpenWindowSocket(Window &window);
void CloseWindowSocket(Window &window);
// Serves requests waiting on the sockets of the calling thread's windows, for
// at most timeout_ms (0: only what is there now; -1: until something happens).
// Also returns when one of `extra` is ready; its revents are filled in.
void ServeThreadSockets(int timeout_ms, std::vector<pollfd> *extra);
// For the fuzz harness: makes fd (a connected stream socket) one of the
// window's connections, and gives it one turn as the loop does: one read of
// what it brought (none while a whole request waits), then at most one
// request handled.
void AdoptConnection(Window &window, int fd);
void ReadConnectionNow(const std::shared_ptr<Window> &window, int fd);
// WM_COPYDATA to a window of another thread or process; true when its answer
// (*answer) came within timeout_ms.
bool SendCopyDataRemote(const std::string &socket_name, std::shared_ptr<Proxy> proxy, HWND sender,
                        const COPYDATASTRUCT *data, int64_t timeout_ms, LRESULT *answer);
HWND FindWindowByClass(const std::string &class_name, const char *window_name);
void CloseAllSockets();

// ---- Files (files.cpp) ----
// File handles and thread handles share CloseHandle: a file's handle is odd,
// a thread's (a pointer to its record) is not.
bool IsFileHandle(HANDLE handle);
BOOL CloseFileHandle(HANDLE handle);

// ---- Terminal (terminal.cpp) ----
void TerminalWindowShown(HWND window);
void TerminalFlush(Window &window);
// Descriptors the loop of the terminal-owning thread waits on; handled by
// TerminalHandleReady.
void TerminalAddWaitFds(std::vector<pollfd> *fds);
void TerminalHandleReady(const std::vector<pollfd> &fds);
void InstallCloseSignals();
// Takes close signals and keys that wait now (on the thread that owns the
// terminal) and tells whether a close request for this thread waits.
bool CloseRequestedHere();

// ---- Loop (loop.cpp) ----
void PostToThread(pthread_t thread, const MSG &message);
// WM_CLOSE to the window, as a close request from the user.
void PostCloseRequest(HWND window);
void DropTimersOf(HWND window);

}  // namespace layer

#endif
