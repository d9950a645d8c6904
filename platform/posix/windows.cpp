// Window classes and windows of the Win32 layer.

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/posix/layer_internal.h"

namespace layer {

// Keeps the process's window classes and windows in one shared state and drives a window's life by
// calling its procedure directly. A class must be registered before CreateWindowExA can copy its
// procedure into a window, give the window a socket and enter it under its handle; DestroyWindow
// undoes this on the owning thread. The maps and flags are guarded by one non-recursive mutex,
// which is released before a window procedure runs, since procedures call back into these
// functions. Lookups hand out shared pointers, so a window outlives its removal from the map while
// someone still uses it.
LayerState g_layer;
char g_user32_module;  // its address is the handle of the window manager's module

// Takes no lock itself: the caller must hold g_layer.lock, or two threads could draw the same
// value. Handles are plain numbers 4 apart, used as map keys and not as pointers to a Window.
HWND NewHandle()
{
    const uintptr_t value = g_layer.next_handle;
    g_layer.next_handle += 4;
    return reinterpret_cast<HWND>(value);
}

// Locks g_layer.lock itself, so calling it with the lock held would deadlock. A window in the
// middle of DestroyWindow is still found, because `destroyed` is set only after its last message;
// its procedure can therefore use its handle in WM_DESTROY.
std::shared_ptr<Window> FindLocalWindow(HWND handle)
{
    std::lock_guard<std::mutex> hold(g_layer.lock);
    const auto found = g_layer.windows.find(reinterpret_cast<uintptr_t>(handle));
    if (found == g_layer.windows.end() || found->second->destroyed) {
        return nullptr;
    }
    return found->second;
}

std::shared_ptr<Proxy> FindProxy(HWND handle)
{
    std::lock_guard<std::mutex> hold(g_layer.lock);
    const auto found = g_layer.proxies.find(reinterpret_cast<uintptr_t>(handle));
    return found == g_layer.proxies.end() ? nullptr : found->second;
}

bool IsOwnedByThisThread(const Window &window)
{
    return pthread_equal(window.owner, pthread_self()) != 0;
}

// Returns a copy of the list, so the caller can run window procedures while walking it without
// holding the lock or having the map change underneath.
std::vector<std::shared_ptr<Window>> OwnWindows()
{
    std::vector<std::shared_ptr<Window>> own;
    std::lock_guard<std::mutex> hold(g_layer.lock);
    for (const auto &entry : g_layer.windows) {
        if (!entry.second->destroyed && IsOwnedByThisThread(*entry.second)) {
            own.push_back(entry.second);
        }
    }
    return own;
}

// Counts on the steady clock, so changes of the system time do not disturb it; only differences
// between two values mean anything.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Call it without g_layer.lock: the procedure may create, find or destroy windows, and each of
// these takes the lock.
LRESULT CallProcedure(const std::shared_ptr<Window> &window, UINT message, WPARAM wparam, LPARAM lparam)
{
    return window->procedure(window->handle, message, wparam, lparam);
}

}  // namespace

}  // namespace layer

using namespace layer;

extern "C" {

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA *window_class)
{
    if (window_class == nullptr || window_class->cbSize != sizeof(WNDCLASSEXA) ||
        window_class->lpfnWndProc == nullptr || window_class->lpszClassName == nullptr) {
        return 0;
    }
    const std::string name = window_class->lpszClassName;
    if (name.empty() || name.size() > LAYER_MAX_CLASS_NAME) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_layer.lock);
    if (g_layer.classes.count(name) != 0) {
        return 0;  // as on Win32: a class is registered once
    }
    WindowClass entry;
    entry.name = name;
    entry.procedure = window_class->lpfnWndProc;
    g_layer.classes[name] = entry;
    // The size is read after the insertion, so the first class gives 0xC001 and 0 remains the sign
    // of failure.
    return static_cast<ATOM>(0xC000 + g_layer.classes.size());
}

BOOL WINAPI UnregisterClassA(LPCSTR class_name, HINSTANCE)
{
    if (class_name == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(g_layer.lock);
    for (const auto &entry : g_layer.windows) {
        // A window still handling WM_DESTROY counts as existing, so its class cannot be
        // unregistered from there.
        if (!entry.second->destroyed && entry.second->class_name == class_name) {
            return FALSE;  // windows of the class still exist
        }
    }
    return g_layer.classes.erase(class_name) != 0 ? TRUE : FALSE;
}

HWND WINAPI CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    if (class_name == nullptr) {
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    {
        std::lock_guard<std::mutex> hold(g_layer.lock);
        const auto found = g_layer.classes.find(class_name);
        if (found == g_layer.classes.end()) {
            return nullptr;
        }
        window->handle = NewHandle();
        window->class_name = class_name;
        window->title = window_name != nullptr ? window_name : "";
        window->procedure = found->second.procedure;
        window->owner = pthread_self();
        // The process id and a serial number keep names apart between processes and within one:
        // process 812 with serial 3 gives the class's prefix followed by "812.3".
        window->socket_name = SocketPrefixOf(window->class_name) + std::to_string(getpid()) + "." +
                              std::to_string(g_layer.next_window_serial++);
    }
    // Opened before the window enters the map, so a failure here leaves no entry to take back.
    if (!OpenWindowSocket(*window)) {
        return nullptr;
    }
    QueueOfThisThread();
    InstallCloseSignals();
    {
        std::lock_guard<std::mutex> hold(g_layer.lock);
        // Entered before the first message, since the procedure may already use its handle in
        // WM_NCCREATE, and DestroyWindow below must find it.
        g_layer.windows[reinterpret_cast<uintptr_t>(window->handle)] = window;
    }
    // Lives on this stack frame: the procedure may read it only during the two calls below and
    // must copy what it wants to keep.
    CREATESTRUCTA create{};
    create.lpCreateParams = param;
    create.hInstance = instance;
    create.hMenu = menu;
    create.hwndParent = parent;
    create.cy = height;
    create.cx = width;
    create.y = y;
    create.x = x;
    create.style = static_cast<LONG>(style);
    create.lpszName = window_name;
    create.lpszClass = class_name;
    create.dwExStyle = ex_style;
    const auto create_lparam = reinterpret_cast<LPARAM>(&create);
    // A 0 from WM_NCCREATE refuses the window and WM_CREATE is then not sent; from WM_CREATE only
    // -1 refuses. Either way the procedure still gets WM_DESTROY and WM_NCDESTROY.
    if (!CallProcedure(window, WM_NCCREATE, 0, create_lparam) ||
        CallProcedure(window, WM_CREATE, 0, create_lparam) == -1) {
        DestroyWindow(window->handle);
        return nullptr;
    }
    if ((style & WS_VISIBLE) != 0) {
        ShowWindow(window->handle, SW_SHOW);
    }
    return window->handle;
}

// Only the owning thread succeeds; other threads, and handles that are unknown or already
// destroyed, get FALSE.
BOOL WINAPI DestroyWindow(HWND handle)
{
    std::shared_ptr<Window> window = FindLocalWindow(handle);
    if (window == nullptr || !IsOwnedByThisThread(*window)) {
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> hold(g_layer.lock);
        if (window->destroying) {
            return FALSE;  // called again from WM_DESTROY
        }
        window->destroying = true;
    }
    // Closed before WM_DESTROY, so no request reaches a dying window.
    CloseWindowSocket(*window);
    DropTimersOf(handle);
    CallProcedure(window, WM_DESTROY, 0, 0);
    CallProcedure(window, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> hold(g_layer.lock);
    // Tells those who still hold a shared pointer from an earlier lookup that the window is gone,
    // which the erased map entry alone would not.
    window->destroyed = true;
    g_layer.windows.erase(reinterpret_cast<uintptr_t>(handle));
    if (g_layer.active_window == handle) {
        g_layer.active_window = nullptr;
    }
    return TRUE;
}

BOOL WINAPI IsWindow(HWND handle)
{
    // A handle that stands for a proxy counts as a window too, though DestroyWindow and ShowWindow
    // refuse it.
    return FindLocalWindow(handle) != nullptr || FindProxy(handle) != nullptr ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND handle, int show_command)
{
    std::shared_ptr<Window> window = FindLocalWindow(handle);
    if (window == nullptr) {
        return FALSE;
    }
    if (show_command != SW_HIDE) {
        TerminalWindowShown(handle);
    }
    return FALSE;  // "was previously hidden"
}

LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM)
{
    switch (message) {
    case WM_NCCREATE:
        // CreateWindowExA destroys a window whose WM_NCCREATE returns 0, so a procedure that
        // passes the message on here depends on this TRUE.
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    default:
        return 0;
    }
}

HICON WINAPI LoadIconA(HINSTANCE, LPCSTR)
{
    // Only the address matters: it gives a handle that is not null and stays the same for every
    // call.
    static char stock_icon;
    return reinterpret_cast<HICON>(&stock_icon);
}

HCURSOR WINAPI LoadCursorA(HINSTANCE, LPCSTR)
{
    static char stock_cursor;
    return reinterpret_cast<HCURSOR>(&stock_cursor);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR module_name)
{
    static char this_module;
    if (module_name == nullptr) {
        return reinterpret_cast<HMODULE>(&this_module);
    }
    // Case does not matter but the extension does: "USER32.DLL" is found, "user32" is not.
    return strcasecmp(module_name, "user32.dll") == 0 ? reinterpret_cast<HMODULE>(&g_user32_module) : nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name)
{
    if (module != reinterpret_cast<HMODULE>(&g_user32_module) || name == nullptr ||
        std::strcmp(name, "ChangeWindowMessageFilterEx") != 0) {
        return nullptr;
    }
    // Called back through the type its caller casts it to, as on Windows.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&ChangeWindowMessageFilterEx));
}

BOOL WINAPI ChangeWindowMessageFilterEx(HWND handle, UINT message, DWORD action, PCHANGEFILTERSTRUCT)
{
    const std::shared_ptr<Window> window = FindLocalWindow(handle);
    if (window == nullptr || action > MSGFLT_DISALLOW) {
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(g_layer.lock);
    std::vector<UINT> &allowed = window->allowed_messages;
    // Removed first whatever the action, so a message allowed twice is listed once, and both reset
    // and disallow leave it absent.
    allowed.erase(std::remove(allowed.begin(), allowed.end(), message), allowed.end());
    if (action == MSGFLT_ALLOW) {
        allowed.push_back(message);
    }
    return TRUE;
}

BOOL WINAPI LayerMessageFilterAllows(HWND handle, UINT message)
{
    const std::shared_ptr<Window> window = FindLocalWindow(handle);
    if (window == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(g_layer.lock);
    const std::vector<UINT> &allowed = window->allowed_messages;
    return std::find(allowed.begin(), allowed.end(), message) != allowed.end() ? TRUE : FALSE;
}

HWND WINAPI FindWindowA(LPCSTR class_name, LPCSTR window_name)
{
    if (class_name == nullptr) {
        return nullptr;
    }
    return FindWindowByClass(class_name, window_name);
}

}  // extern "C"
