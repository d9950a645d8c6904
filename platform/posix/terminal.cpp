// The terminal as the display and keyboard of the window shown last, and
// signals as requests to close it.
//
// Output: with a terminal on standard output the window's rows are redrawn in
// place; otherwise every drawn row whose text changed is written once as a
// plain line. Input: a terminal on standard input is read without line editing
// or echo, and each key becomes WM_KEYDOWN and WM_KEYUP with its virtual-key
// code. Ctrl-C typed there, SIGINT, SIGTERM and SIGHUP post WM_CLOSE. A second
// signal while the first is handled changes nothing (a terminal and a job
// runner often send two at once; the program is writing its outputs), a third
// ends the process at once. The terminal's settings are restored on every way out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/posix/layer_internal.h"

namespace layer {

namespace {

struct TerminalState {
    std::mutex lock;
    bool input_raw = false;
    termios saved{};
    bool output_is_terminal = false;
    HWND rendered = nullptr;
    size_t drawn_rows = 0;             // rows of the block drawn in place
    std::vector<std::string> printed;  // what each row showed when last written
};

TerminalState g_terminal;
std::once_flag g_signals_installed;
int g_signal_read = -1;
int g_signal_write = -1;
std::atomic<int> g_close_requests{0};
constexpr int kRequestsThatEndAtOnce = 3;
// Set when a close signal came and its byte may still be in the pipe: a
// blocked call then looks at the pipe, and otherwise spares itself the poll.
std::atomic<bool> g_signal_unread{false};
// Copies for the signal handlers, which may not take locks.
std::atomic<bool> g_raw_for_handlers{false};
termios g_saved_for_handlers{};

void RestoreTerminal()
{
    if (g_raw_for_handlers.exchange(false)) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_for_handlers);
    }
}

void OnCloseSignal(int signal_number)
{
    if (g_close_requests.fetch_add(1) + 1 >= kRequestsThatEndAtOnce) {
        // Asked again and again: the window did not go, so the process does.
        RestoreTerminal();
        ::signal(signal_number, SIG_DFL);
        raise(signal_number);
        return;
    }
    g_signal_unread = true;
    const char byte = static_cast<char>(signal_number);
    [[maybe_unused]] const auto ignored = write(g_signal_write, &byte, 1);
}

void OnFatalSignal(int signal_number)
{
    RestoreTerminal();
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void EnableRawInput()
{
    if (g_terminal.input_raw || isatty(STDIN_FILENO) == 0) {
        return;
    }
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) {
        return;
    }
    g_terminal.saved = settings;
    g_saved_for_handlers = settings;
    // No line editing, no echo, and Ctrl-C as a byte: it closes the window
    // the same way whether or not this terminal controls the process.
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) {
        return;
    }
    g_terminal.input_raw = true;
    g_raw_for_handlers = true;
    std::atexit(RestoreTerminal);
    for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction action {};
        action.sa_handler = OnFatalSignal;
        sigemptyset(&action.sa_mask);
        sigaction(fatal, &action, nullptr);
    }
}

// Control characters would reach the terminal as commands: show them as '?'.
std::string Printable(const std::string &row)
{
    std::string shown = row;
    for (char &c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return shown;
}

void WriteOut(const std::string &text)
{
    const char *bytes = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, bytes, left);
        if (written <= 0) {
            return;
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
}

void PostKey(HWND window, WPARAM virtual_key)
{
    MSG down{};
    down.hwnd = window;
    down.message = WM_KEYDOWN;
    down.wParam = virtual_key;
    down.lParam = 1;  // repeat count 1
    MSG up = down;
    up.message = WM_KEYUP;
    up.lParam = static_cast<LPARAM>(0xC0000001u);  // previous state down, transition up
    if (std::shared_ptr<Window> target = FindLocalWindow(window)) {
        PostToThread(target->owner, down);
        PostToThread(target->owner, up);
    }
}

// The virtual-key code of a byte typed at the terminal, 0 for none.
WPARAM VirtualKeyOf(unsigned char byte)
{
    if (byte >= 'a' && byte <= 'z') {
        return byte - 'a' + 'A';
    }
    if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
        return byte;
    }
    switch (byte) {
    case ' ':
        return VK_SPACE;
    case '\r':
    case '\n':
        return VK_RETURN;
    case '\t':
        return VK_TAB;
    case 0x7f:
    case 0x08:
        return VK_BACK;
    default:
        return 0;
    }
}

void HandleKeyBytes(HWND window, const unsigned char *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const unsigned char byte = bytes[i];
        if (byte == 0x1b) {
            // No key of ours begins with ESC: an escape sequence (an arrow
            // key, a function key) is dropped with the rest of its read, so
            // that its letters do not arrive as keys.
            return;
        }
        if (byte == 0x03) {
            PostCloseRequest(window);  // Ctrl-C
            continue;
        }
        if (const WPARAM key = VirtualKeyOf(byte)) {
            PostKey(window, key);
        }
    }
}

bool ThisThreadOwnsTerminal()
{
    std::lock_guard<std::mutex> hold(g_layer.lock);
    if (g_layer.active_window != nullptr) {
        const auto found = g_layer.windows.find(reinterpret_cast<uintptr_t>(g_layer.active_window));
        return found != g_layer.windows.end() && IsOwnedByThisThread(*found->second);
    }
    // Nothing shown yet: any thread with windows may take the close requests.
    for (const auto &entry : g_layer.windows) {
        if (!entry.second->destroyed && IsOwnedByThisThread(*entry.second)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void InstallCloseSignals()
{
    std::call_once(g_signals_installed, [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        g_signal_read = ends[0];
        g_signal_write = ends[1];
        sigset_t close_signals;
        sigemptyset(&close_signals);
        for (int close_signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action {};
            action.sa_handler = OnCloseSignal;
            sigemptyset(&action.sa_mask);
            sigaction(close_signal, &action, nullptr);
            sigaddset(&close_signals, close_signal);
        }
        // A mask inherited blocked (some job runners block SIGHUP) would keep
        // close requests pending for ever; this thread serves windows, so it
        // takes them.
        pthread_sigmask(SIG_UNBLOCK, &close_signals, nullptr);
        // A peer or a reader of standard output that goes away is seen as an
        // error of the write, not as a signal that ends the process.
        ::signal(SIGPIPE, SIG_IGN);
    });
}

void TerminalWindowShown(HWND window)
{
    {
        std::lock_guard<std::mutex> hold(g_layer.lock);
        g_layer.active_window = window;
    }
    std::lock_guard<std::mutex> hold(g_terminal.lock);
    EnableRawInput();
    g_terminal.output_is_terminal = isatty(STDOUT_FILENO) != 0;
}

void TerminalFlush(Window &window)
{
    {
        std::lock_guard<std::mutex> hold(g_layer.lock);
        if (g_layer.active_window != window.handle) {
            return;
        }
    }
    std::lock_guard<std::mutex> hold(g_terminal.lock);
    if (g_terminal.rendered != window.handle) {
        g_terminal.rendered = window.handle;
        g_terminal.printed.clear();
        g_terminal.drawn_rows = 0;
    }
    std::vector<std::string> &printed = g_terminal.printed;
    if (printed.size() < window.rows.size()) {
        printed.resize(window.rows.size());
    }
    if (g_terminal.output_is_terminal) {
        if (std::equal(window.rows.begin(), window.rows.end(), printed.begin()) &&
            g_terminal.drawn_rows == window.rows.size()) {
            return;
        }
        std::string out;
        if (g_terminal.drawn_rows > 0) {
            out += "\x1b[" + std::to_string(g_terminal.drawn_rows) + "A";
        }
        for (size_t row = 0; row < window.rows.size(); ++row) {
            out += "\r\x1b[2K" + Printable(window.rows[row]) + "\n";
            printed[row] = window.rows[row];
        }
        g_terminal.drawn_rows = window.rows.size();
        WriteOut(out);
        return;
    }
    std::string out;
    for (size_t row = 0; row < window.rows.size(); ++row) {
        if (window.rows[row] != printed[row]) {
            out += Printable(window.rows[row]) + "\n";
            printed[row] = window.rows[row];
        }
    }
    WriteOut(out);
}

void TerminalAddWaitFds(std::vector<pollfd> *fds)
{
    if (!ThisThreadOwnsTerminal()) {
        return;
    }
    if (g_signal_read >= 0) {
        fds->push_back(pollfd{g_signal_read, POLLIN, 0});
    }
    std::lock_guard<std::mutex> hold(g_terminal.lock);
    if (g_terminal.input_raw) {
        fds->push_back(pollfd{STDIN_FILENO, POLLIN, 0});
    }
}

void TerminalHandleReady(const std::vector<pollfd> &fds)
{
    HWND active = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_layer.lock);
        active = g_layer.active_window;
    }
    for (const pollfd &fd : fds) {
        if (fd.revents == 0) {
            continue;
        }
        if (fd.fd == g_signal_read) {
            char bytes[16];
            bool asked = false;
            g_signal_unread = false;
            while (read(g_signal_read, bytes, sizeof bytes) > 0) {
                asked = true;
            }
            if (!asked) {
                continue;
            }
            std::vector<HWND> targets;
            if (active != nullptr) {
                targets.push_back(active);
            } else {
                for (const auto &window : OwnWindows()) {
                    targets.push_back(window->handle);
                }
            }
            for (HWND target : targets) {
                PostCloseRequest(target);
            }
        } else if (fd.fd == STDIN_FILENO) {
            unsigned char bytes[64];
            const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
            if (got <= 0) {
                // The terminal went away: no more keys.
                std::lock_guard<std::mutex> hold(g_terminal.lock);
                RestoreTerminal();
                g_terminal.input_raw = false;
                continue;
            }
            if (active != nullptr) {
                std::lock_guard<std::mutex> hold(g_terminal.lock);
                HandleKeyBytes(active, bytes, static_cast<size_t>(got));
            }
        }
    }
}

bool CloseRequestedHere()
{
    bool keys_possible = false;
    {
        std::lock_guard<std::mutex> hold(g_terminal.lock);
        keys_possible = g_terminal.input_raw;
    }
    if (g_signal_unread || keys_possible) {
        std::vector<pollfd> fds;
        TerminalAddWaitFds(&fds);
        if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
            TerminalHandleReady(fds);
        }
    }
    std::shared_ptr<ThreadQueue> queue = QueueOfThread(pthread_self());
    return queue != nullptr && queue->close_requests > 0;
}

}  // namespace layer

using namespace layer;

extern "C" {

HDC WINAPI GetDC(HWND window)
{
    return FindLocalWindow(window) != nullptr ? reinterpret_cast<HDC>(window) : nullptr;
}

int WINAPI ReleaseDC(HWND window, HDC context)
{
    std::shared_ptr<Window> target = FindLocalWindow(window);
    if (target == nullptr || reinterpret_cast<HWND>(context) != window) {
        return 0;
    }
    TerminalFlush(*target);
    return 1;
}

BOOL WINAPI TextOutA(HDC context, int x, int y, LPCSTR text, int length)
{
    std::shared_ptr<Window> window = FindLocalWindow(reinterpret_cast<HWND>(context));
    if (window == nullptr || x < 0 || y < 0 || length < 0 || (length > 0 && text == nullptr)) {
        return FALSE;
    }
    const size_t row = static_cast<size_t>(y / 16);
    const size_t column = static_cast<size_t>(x / 8);
    if (row >= 256 || column >= 4096) {
        return TRUE;  // beyond any window this layer shows
    }
    if (window->rows.size() <= row) {
        window->rows.resize(row + 1);
    }
    std::string &line = window->rows[row];
    if (line.size() < column + static_cast<size_t>(length)) {
        line.resize(column + static_cast<size_t>(length), ' ');
    }
    line.replace(column, static_cast<size_t>(length), text, static_cast<size_t>(length));
    return TRUE;
}

}  // extern "C"
