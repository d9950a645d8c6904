// The other process of the layer's cross-process tests.
//
//   layer_peer receiver CLASS       a window of CLASS; prints "ready" when it
//                                   serves, then runs its message loop
//   layer_peer keys CLASS LOG       the same, and writes each WM_KEYDOWN and
//                                   WM_KEYUP it gets to LOG
//   layer_peer draw                 draws rows on the terminal and exits
//   layer_peer rawsend PATH         one request on a raw connection to PATH;
//                                   prints the answer, or "closed"
//   layer_peer busy CLASS LOG       "keys", with a timer whose every tick
//                                   works 200 ms: ticks run back to back
//   layer_peer closing CLASS        "receiver", and once its window is closed
//                                   it works 1.5 s more (as a program writes
//                                   its outputs), prints "done" and ends with 0
//   layer_peer swapper DIR TARGET   renames a symbolic link to TARGET over
//                                   every new file of DIR, until killed
//   layer_peer windows CLASS N      makes and destroys a window of CLASS N
//                                   times, looking each time whether its
//                                   socket is still there; prints the times
//                                   it was not and ends with 0 when none
//
// The receiver answers each WM_COPYDATA by the first bytes of its data:
//   "EXIT"      ends the process inside the call
//   "STALL n"   sleeps n ms, then answers 1
//   "WHO"       1 when the sender's window came with the message, else 0
//   "CALLBACK"  sends "PING" back to the sender's window and answers its answer + 1
//   "COUNT"     the number of messages handled before this one
//   "RSS"       the process's resident memory in KiB
//   anything else: Fingerprint(dwData, bytes)

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/layer_wire.h"
#include "platform/win32.h"
#include "tests/layer/fingerprint.h"

namespace {

int g_handled = 0;
FILE *g_key_log = nullptr;
bool g_busy_ticks = false;

long ResidentKiB()
{
    long kib = -1;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) {
                kib = std::atol(line + 6);
            }
        }
        std::fclose(status);
    }
    return kib;
}

bool Starts(const COPYDATASTRUCT &data, const char *word)
{
    const size_t length = std::strlen(word);
    return data.cbData >= length && std::memcmp(data.lpData, word, length) == 0;
}

LRESULT CALLBACK ReceiverProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_COPYDATA: {
        const auto &data = *reinterpret_cast<const COPYDATASTRUCT *>(lparam);
        const int handled_before = g_handled++;
        if (Starts(data, "EXIT")) {
            _exit(0);
        }
        if (Starts(data, "STALL")) {
            Sleep(static_cast<DWORD>(std::atoi(static_cast<const char *>(data.lpData) + 6)));
            return 1;
        }
        if (Starts(data, "WHO")) {
            return wparam != 0 ? 1 : 0;
        }
        if (Starts(data, "CALLBACK")) {
            char ping[] = "PING";
            COPYDATASTRUCT back{7, 4, ping};
            return SendMessageA(reinterpret_cast<HWND>(wparam), WM_COPYDATA, reinterpret_cast<WPARAM>(window),
                                reinterpret_cast<LPARAM>(&back)) +
                   1;
        }
        if (Starts(data, "COUNT")) {
            return handled_before;
        }
        if (Starts(data, "RSS")) {
            return ResidentKiB();
        }
        return Fingerprint(data.dwData, data.lpData, data.cbData);
    }
    case WM_TIMER:
        Sleep(200);
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
        if (g_key_log != nullptr) {
            std::fprintf(g_key_log, "%s %d\n", message == WM_KEYDOWN ? "down" : "up", static_cast<int>(wparam));
            std::fflush(g_key_log);
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}

int RunReceiver(const char *class_name)
{
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = ReceiverProcedure;
    window_class.lpszClassName = class_name;
    if (RegisterClassExA(&window_class) == 0) {
        std::puts("no class");
        return 2;
    }
    HWND window = CreateWindowExA(0, class_name, class_name, WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                  nullptr);
    if (window == nullptr) {
        std::puts("no window");
        return 2;
    }
    ShowWindow(window, SW_SHOW);
    if (g_busy_ticks) {
        SetTimer(window, 1, 10, nullptr);
    }
    std::puts("ready");
    std::fflush(stdout);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}

int RunDraw()
{
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.lpszClassName = "TvDraw";
    RegisterClassExA(&window_class);
    HWND window = CreateWindowExA(0, "TvDraw", "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(window, SW_SHOW);
    HDC context = GetDC(window);
    TextOutA(context, 0, 0, "hello", 5);
    TextOutA(context, 0, 16, "world", 5);
    ReleaseDC(window, context);
    context = GetDC(window);
    TextOutA(context, 0, 0, "HE", 2);  // over "hello", without erasing
    TextOutA(context, 0, 16, "world", 5);
    ReleaseDC(window, context);
    context = GetDC(window);
    TextOutA(context, 0, 16, "world", 5);  // unchanged: not written again
    TextOutA(context, 16, 32, "x\x1b", 2);
    ReleaseDC(window, context);
    return 0;
}

int RunRawSend(const char *path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::printf("connect failed: %s\n", std::strerror(errno));
        return 0;
    }
    uint8_t frame[layer::kRequestHeaderBytes + 4];
    layer::EncodeRequestHeader(frame, 65, 4, 0);
    std::memcpy(frame + layer::kRequestHeaderBytes, "abcd", 4);
    [[maybe_unused]] const auto sent = send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    uint8_t reply[layer::kReplyBytes];
    size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) {
            std::puts("closed");
            return 0;
        }
        got += static_cast<size_t>(n);
    }
    int64_t result = 0;
    layer::DecodeReply(reply, &result);
    std::printf("answer %lld\n", static_cast<long long>(result));
    return 0;
}

// An attacker of another user with write access to a socket directory: the
// moment a file appears, a link to TARGET takes its place.
int RunSwapper(const std::string &directory, const char *target)
{
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, directory.c_str(), IN_CREATE) < 0) {
        std::puts("no watch");
        return 2;
    }
    const std::string staged = directory + "/.link";
    std::puts("watching");
    std::fflush(stdout);
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0 || event->name[0] == '.') {
                continue;
            }
            unlink(staged.c_str());
            if (symlink(target, staged.c_str()) == 0) {
                rename(staged.c_str(), (directory + "/" + event->name).c_str());
            }
        }
    }
}

// Whether the socket directory holds a file whose name begins with prefix.
bool SocketListed(const std::string &prefix)
{
    const char *directory = std::getenv("TOLVANE_WIN32_DIR");
    bool found = false;
    if (DIR *listing = directory != nullptr ? opendir(directory) : nullptr) {
        while (const dirent *entry = readdir(listing)) {
            found = found || std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0;
        }
        closedir(listing);
    }
    return found;
}

int RunWindows(const char *class_name, int times)
{
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.lpszClassName = class_name;
    if (RegisterClassExA(&window_class) == 0) {
        std::puts("no class");
        return 2;
    }
    std::string prefix = "c";
    for (const char *c = class_name; *c != '\0'; ++c) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*c));
        prefix += hex;
    }
    prefix += "." + std::to_string(getpid()) + ".";
    std::puts("ready");
    std::fflush(stdout);
    int vanished = 0;
    for (int i = 0; i < times; ++i) {
        HWND window = CreateWindowExA(0, class_name, class_name, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                      nullptr);
        if (window == nullptr) {
            std::puts("no window");
            return 2;
        }
        Sleep(1);  // a search in the other process has its chance
        vanished += SocketListed(prefix) ? 0 : 1;
        DestroyWindow(window);
    }
    std::printf("vanished %d\n", vanished);
    return vanished == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "receiver" && argc == 3) {
        return RunReceiver(argv[2]);
    }
    if (mode == "keys" && argc == 4) {
        g_key_log = std::fopen(argv[3], "w");
        return RunReceiver(argv[2]);
    }
    if (mode == "busy" && argc == 4) {
        g_key_log = std::fopen(argv[3], "w");
        g_busy_ticks = true;
        return RunReceiver(argv[2]);
    }
    if (mode == "closing" && argc == 3) {
        const int code = RunReceiver(argv[2]);
        Sleep(1500);
        std::puts("done");
        return code;
    }
    if (mode == "swapper" && argc == 4) {
        return RunSwapper(argv[2], argv[3]);
    }
    if (mode == "windows" && argc == 4) {
        return RunWindows(argv[2], std::atoi(argv[3]));
    }
    if (mode == "draw") {
        return RunDraw();
    }
    if (mode == "rawsend" && argc == 3) {
        return RunRawSend(argv[2]);
    }
    std::fprintf(stderr, "usage: layer_peer receiver CLASS | keys CLASS LOG | busy CLASS LOG | closing CLASS | draw |\n"
                         "       rawsend PATH | swapper DIR TARGET\n");
    return 2;
}
