// The sender's program entry: --version and --help, else start-up in order,
// then the message loop.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/sb_buffer.h"
#include "options/program_info.h"
#include "sender/sender.h"
#include "utils/utl.h"

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int show_command)
{
    if (AnswerProgramInfo(command_line, "tolvane", SENDER_USAGE)) {
        return 0;
    }
    UTL_Init();
    std::memset(status_text, 0, sizeof status_text);
    if (command_line != nullptr) {
        std::vector<SkippedWord> skipped;
        ParseCommandLine(command_line, &skipped);
        // Said once, at the start: on standard error where there is one, and
        // in the diagnostic log.
        for (const std::string &warning : CommandLineWarnings(command_line, skipped, opt_bits)) {
            std::fprintf(stderr, "tolvane: %s\n", warning.c_str());
            UTL_WriteLog("command line: %s", warning.c_str());
        }
    }

    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_DBLCLKS;
    window_class.lpfnWndProc = MainWndProc;
    window_class.cbClsExtra = 0;
    window_class.cbWndExtra = 0;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hIconSm = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_SCROLLBAR + 1));
    window_class.lpszMenuName = nullptr;
    window_class.lpszClassName = SENDER_CLASS_NAME;
    if (RegisterClassExA(&window_class) == 0) {
        return 0;
    }

    HWND window = CreateWindowExA(0, SENDER_CLASS_NAME, SENDER_WINDOW_TITLE, SENDER_WINDOW_STYLE, 10, 10, 320, 120,
                                  nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        // Nothing after this step can work without the window: end as a
        // failed registration does, with nothing else created.
        return 0;
    }
    ShowWindow(window, show_command);

    SB_Create(&sample_buffer, DEFAULT_SAMPLE_RATE, DEFAULT_CHANNELS);

    SYSTEMTIME now{};
    GetSystemTime(&now);
    const Extended80 start = StartTimeStamp(now);
    if (sample_buffer != nullptr) {
        sample_buffer->header.time_stamp = start;
    }

    SetTimer(window, 0, SEND_TIMER_MS, nullptr);

    MSG message{};
    while (GetMessageA(&message, nullptr, 0, 0) != 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}
