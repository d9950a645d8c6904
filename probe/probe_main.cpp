// tolvane-probe's entry: a console program on both platforms.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/command_line.h"
#include "probe/probe.h"
#include "utils/utl.h"

namespace {

HWND MakeProbeWindow()
{
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = "TolvaneProbe";
    RegisterClassExA(&window_class);
    return CreateWindowExA(0, "TolvaneProbe", "Tolvane probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

bool WriteFile(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tolvane-probe " TOLVANE_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "/?") == 0)) {
        std::fputs(PROBE_USAGE, stdout);
        return 0;
    }
    ProbeOptions options;
    std::string error;
    std::string command_line = JoinedArguments(argc, argv);
    if (!ParseProbeOptions(command_line.c_str(), &options, &error)) {
        std::fprintf(stderr, "tolvane-probe: %s\n%s", error.c_str(), PROBE_USAGE);
        return 2;
    }
    UTL_Init();
    HWND self = MakeProbeWindow();
    HWND target = FindWindowA(options.class_name.c_str(), nullptr);
    if (self == nullptr || target == nullptr) {
        std::fprintf(stderr, "tolvane-probe: no window of class \"%s\" was found\n", options.class_name.c_str());
        return 2;
    }
    if (!options.replay_path.empty()) {
        std::string table;
        int messages = 0;
        int differing = 0;
        if (!ReplayCapture(self, target, options.replay_path, options.fast, &table, &messages, &differing, &error)) {
            std::fprintf(stderr, "tolvane-probe: %s\n", error.c_str());
            return 2;
        }
        std::fputs(table.c_str(), stdout);
        std::printf("replay: %d messages, %d answered differently\n", messages, differing);
        return 0;
    }
    SYSTEMTIME now{};
    GetSystemTime(&now);
    char started[48];
    std::snprintf(started, sizeof started, "%04u-%02u-%02uT%02u:%02u:%02u", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    const auto start = std::chrono::steady_clock::now();
    const ProbeResult result = RunProbe(self, target);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fputs(ProbeTable(result).c_str(), stdout);
    if (!options.junit_path.empty() &&
        !WriteFile(options.junit_path, ProbeJUnit(result, options.class_name, started, seconds))) {
        std::fprintf(stderr, "tolvane-probe: the JUnit file could not be written to %s\n", options.junit_path.c_str());
        return 2;
    }
    if (!options.report_path.empty() && !WriteFile(options.report_path, ProbeJson(result, options.class_name))) {
        std::fprintf(stderr, "tolvane-probe: the report could not be written to %s\n", options.report_path.c_str());
        return 2;
    }
    return result.failed == 0 ? 0 : 1;
}
