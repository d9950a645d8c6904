// tolvane-probe's entry: a console program on both platforms.

#include <chrono>
#include <cstdio>
#include <string>

#include "options/program_info.h"
#include "platform/command_line.h"
#include "probe/probe.h"
#include "output/output_file.h"
#include "utils/utl.h"

namespace {

// A close request (SIGTERM, SIGINT) destroys the window, which ends the loop
// that a replay waits in.
LRESULT CALLBACK ProbeWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DESTROY) {
        // The WM_QUIT posted here goes to this thread's queue, where a waiting replay finds it;
        // main then sees replay.closed set.
        PostQuitMessage(1);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// Makes a 1 by 1 popup without WS_VISIBLE, so nothing shows on screen. It gives the messages a
// sender handle and close requests a window to destroy. A failed registration surfaces as a null
// handle from CreateWindowExA, which main tests.
HWND MakeProbeWindow()
{
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = ProbeWndProc;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = "TolvaneProbe";
    RegisterClassExA(&window_class);
    return CreateWindowExA(0, "TolvaneProbe", "Tolvane probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

}  // namespace

// Exit codes: 0 when no check failed, a replay ran to its end (even with differing answers) or
// program info was printed; 1 when a check failed or a replay was closed early; 2 when the run
// could not be made or a file not written.
int main(int argc, char **argv)
{
    const std::string command_line = JoinedArguments(argc, argv);
    if (AnswerProgramInfo(command_line.c_str(), "tolvane-probe", PROBE_USAGE, "/?")) {
        return 0;
    }
    ProbeOptions options;
    std::string error;
    if (!ParseProbeOptions(command_line.c_str(), &options, &error)) {
        std::fprintf(stderr, "tolvane-probe: %s\n%s", error.c_str(), PROBE_USAGE);
        return 2;
    }
    // Both are written after the checks; a path they may not use is better
    // said before.
    for (const std::string *late : {&options.report_path, &options.junit_path}) {
        if (!late->empty() && !OutputPathUsable(*late, &error)) {
            std::fprintf(stderr, "tolvane-probe: %s\n", error.c_str());
            return 2;
        }
    }
    UTL_Init();
    // Made on this thread because RunProbe and ReplayCapture need a window whose messages the
    // calling thread receives.
    HWND self = MakeProbeWindow();
    HWND target = FindWindowA(options.class_name.c_str(), nullptr);
    if (self == nullptr || target == nullptr) {
        std::fprintf(stderr, "tolvane-probe: no window of class \"%s\" was found\n", options.class_name.c_str());
        return 2;
    }
    if (!options.replay_path.empty()) {
        ReplayOutcome replay;
        // Captures nothing, so it converts to the plain function pointer ReplayLineSink; the
        // context stays null.
        const auto print = [](const char *line, void *) { std::fputs(line, stdout); };
        if (!ReplayCapture(self, target, options.replay_path, options.fast, print, nullptr, &replay, &error)) {
            std::fprintf(stderr, "tolvane-probe: %s\n", error.c_str());
            return 2;
        }
        // An early close still returns true from ReplayCapture, so it is told apart here.
        if (replay.closed) {
            std::printf("replay: closed after %lld of %lld messages, %lld answered differently\n",
                        static_cast<long long>(replay.sent), static_cast<long long>(replay.messages),
                        static_cast<long long>(replay.differing));
            return 1;
        }
        std::printf("replay: %lld messages, %lld answered differently\n", static_cast<long long>(replay.messages),
                    static_cast<long long>(replay.differing));
        return 0;
    }
    SYSTEMTIME now{};
    // GetSystemTime gives UTC, as ProbeJUnit expects of its start time.
    GetSystemTime(&now);
    // Six WORD fields of at most 5 digits, 5 separators and the terminator need 36 bytes at most.
    char started[48];
    std::snprintf(started, sizeof started, "%04u-%02u-%02uT%02u:%02u:%02u", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    // A steady clock, so that setting the system time during the run cannot distort the duration.
    const auto start = std::chrono::steady_clock::now();
    const ProbeResult result = RunProbe(self, target);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Printed before the files are written, so a failed write still leaves the table on stdout.
    std::fputs(ProbeTable(result).c_str(), stdout);
    if (!options.junit_path.empty() &&
        !WriteOutputFile(options.junit_path, ProbeJUnit(result, options.class_name, started, seconds), &error)) {
        std::fprintf(stderr, "tolvane-probe: the JUnit file could not be written: %s\n", error.c_str());
        return 2;
    }
    if (!options.report_path.empty() &&
        !WriteOutputFile(options.report_path, ProbeJson(result, options.class_name), &error)) {
        std::fprintf(stderr, "tolvane-probe: the report could not be written: %s\n", error.c_str());
        return 2;
    }
    // Skipped and info rows do not count as failed, so they leave the exit code at 0.
    return result.failed == 0 ? 0 : 1;
}
