// Any bytes on a connection to a window's socket, as another process of the
// user could send them: the layer's frame reader must hand the window only
// whole, well-formed requests (their data readable to the last byte) and close
// the connection on anything else, without crashing or stalling.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/posix/layer_internal.h"
#include "platform/posix/layer_wire.h"
#include "platform/win32.h"

namespace {

volatile uint8_t g_sink;

LRESULT CALLBACK Window(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_COPYDATA) {
        const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lparam);
        if (data->cbData > layer::kLayerMostData || (data->cbData > 0 && data->lpData == nullptr)) {
            __builtin_trap();
        }
        const auto *bytes = static_cast<const uint8_t *>(data->lpData);
        uint8_t sum = 0;
        for (DWORD i = 0; i < data->cbData; ++i) {
            sum = static_cast<uint8_t>(sum + bytes[i]);  // every byte must be there
        }
        g_sink = sum;
        return static_cast<LRESULT>(data->cbData);
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

std::shared_ptr<layer::Window> TheWindow()
{
    static const std::shared_ptr<layer::Window> window = [] {
        char pattern[] = "/tmp/tvf.XXXXXX";
        setenv("TOLVANE_WIN32_DIR", mkdtemp(pattern), 1);
        WNDCLASSEXA window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = Window;
        window_class.lpszClassName = "TvFuzz";
        RegisterClassExA(&window_class);
        return layer::FindLocalWindow(
            CreateWindowExA(0, "TvFuzz", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    }();
    return window;
}

}  // namespace

// The bytes arrive on one end of a socket pair whose other end is one of the
// window's connections; the layer reads them as its loop would, answering the
// requests it takes, and closes at the end of the bytes or at the first that
// break the protocol.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::shared_ptr<layer::Window> window = TheWindow();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        __builtin_trap();
    }
    const int peer = ends[0];
    const int server = ends[1];
    layer::AdoptConnection(*window, server);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            __builtin_trap();  // a socket pair holds far more than an input
        }
        sent += static_cast<size_t>(n);
    }
    shutdown(peer, SHUT_WR);
    auto open = [&] {
        for (const layer::Connection &connection : window->connections) {
            if (connection.fd == server) {
                return true;
            }
        }
        return false;
    };
    // Each turn reads once and hands on at most one frame (of 24 bytes at
    // least): so many turns reach the end of the bytes.
    const size_t enough = size / layer::kRequestHeaderBytes + size / 4096 + 3;
    for (size_t read = 0; open(); ++read) {
        if (read > enough) {
            __builtin_trap();  // the end of the bytes must close the connection
        }
        layer::ReadConnectionNow(window, server);
    }
    close(peer);
    return 0;
}
