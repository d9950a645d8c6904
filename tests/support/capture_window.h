// Windows of the test process that stand in for a receiving application: each
// WM_COPYDATA is recorded (envelope, bytes, sender) and answered from a script.
// Works on both builds; on Windows it uses the system's own window manager.
#ifndef TOLVANE_TESTS_SUPPORT_CAPTURE_WINDOW_H
#define TOLVANE_TESTS_SUPPORT_CAPTURE_WINDOW_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

struct CapturedMessage {
    HWND sender;
    ULONG_PTR dw_data;
    DWORD cb_data;
    std::vector<uint8_t> bytes;
};

class CaptureWindow {
public:
    // A window of the given class, or of a class of its own (made unique per
    // object) when none is given.
    explicit CaptureWindow(const std::string &class_name = "");
    ~CaptureWindow();
    CaptureWindow(const CaptureWindow &) = delete;
    CaptureWindow &operator=(const CaptureWindow &) = delete;

    HWND handle() const { return handle_; }
    const std::string &class_name() const { return class_name_; }

    // Answers given to the next messages, in order; afterwards `fallback`.
    std::deque<int32_t> answers;
    int32_t fallback = 0;
    // When set, answers every message instead of the script.
    std::function<int32_t(const CapturedMessage &)> respond;

    std::vector<CapturedMessage> received;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    HWND handle_ = nullptr;
    std::string class_name_;
};

#endif
