/*
 * Creates real windows whose shared window procedure records WM_COPYDATA messages and answers
 * them. The procedure is static, so it finds its object through a map from window handle to
 * CaptureWindow, filled by the constructor and emptied by the destructor. Answers come from
 * respond if set, then from the answers queue, then from fallback.
 */
#include "tests/support/capture_window.h"

#include <atomic>
#include <map>

namespace {

std::map<HWND, CaptureWindow *> &Registry()
{
    static std::map<HWND, CaptureWindow *> windows;
    return windows;
}

// Stands in for the map entry while CreateWindowExA runs, as messages can arrive before the handle
// is known.
CaptureWindow *g_creating = nullptr;

}  // namespace

CaptureWindow::CaptureWindow(const std::string &class_name)
{
    static std::atomic<int> serial{0};
    // Gives TvCap0, TvCap1 and so on, so unnamed windows never share a class.
    class_name_ = class_name.empty() ? "TvCap" + std::to_string(serial++) : class_name;
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = Procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = class_name_.c_str();
    RegisterClassExA(&window_class);
    g_creating = this;
    handle_ = CreateWindowExA(0, class_name_.c_str(), class_name_.c_str(), WS_POPUP, 0, 0, 100, 100, nullptr,
                              nullptr, GetModuleHandleA(nullptr), nullptr);
    g_creating = nullptr;
    Registry()[handle_] = this;
}

CaptureWindow::~CaptureWindow()
{
    // Goes first, so a message during destruction no longer reaches this object.
    Registry().erase(handle_);
    DestroyWindow(handle_);
    UnregisterClassA(class_name_.c_str(), GetModuleHandleA(nullptr));
}

LRESULT CALLBACK CaptureWindow::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message != WM_COPYDATA) {
        return DefWindowProcA(window, message, wparam, lparam);
    }
    const auto found = Registry().find(window);
    CaptureWindow *self = found != Registry().end() ? found->second : g_creating;
    if (self == nullptr) {
        return 0;
    }
    const auto *envelope = reinterpret_cast<const COPYDATASTRUCT *>(lparam);
    CapturedMessage captured;
    captured.sender = reinterpret_cast<HWND>(wparam);
    captured.dw_data = envelope->dwData;
    captured.cb_data = envelope->cbData;
    const auto *bytes = static_cast<const uint8_t *>(envelope->lpData);
    // Copied because the sender's data is valid only during the call.
    captured.bytes.assign(bytes, bytes + envelope->cbData);
    self->received.push_back(captured);
    if (self->respond) {
        return self->respond(self->received.back());
    }
    if (!self->answers.empty()) {
        const int32_t answer = self->answers.front();
        self->answers.pop_front();
        return answer;
    }
    return self->fallback;
}
