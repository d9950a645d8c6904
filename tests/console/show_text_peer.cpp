// Starts a program as Windows starts a GUI program that was given no standard
// handles, and reports where its text went (tests/e2e/e2e.py, case
// program_info). Windows builds only.
//
//   show_text_peer console PROGRAM ARGS...   in a console of this process's
//       own: prints the first rows of that console once PROGRAM has ended
//   show_text_peer box PROGRAM ARGS...       with no console anywhere: waits
//       for PROGRAM's message box, prints its title and text, presses OK
//
// Then "exit=N" with PROGRAM's exit code. Every wait has a generous deadline;
// a missed one prints "timeout=WHAT" and ends with exit code 2.
#include "platform/win32.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kGenerousMs = 60000;

// Fetched in main before either mode changes consoles, because AllocConsole can replace the
// process's standard handles.
HANDLE g_report = INVALID_HANDLE_VALUE;  // this process's own standard output

void Report(const std::string &line)
{
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(g_report, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool StartWithoutHandles(int argc, char **argv, PROCESS_INFORMATION *process)
{
    std::string command_line;
    for (int i = 2; i < argc; ++i) {
        // Words from argv[2] on are joined by single blanks: "P" and "--help" become "P --help".
        command_line += (i > 2 ? " " : "") + std::string(argv[i]);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Without this flag Windows would ignore the null handle fields.
    startup.dwFlags = STARTF_USESTDHANDLES;  // and all three null
    return CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          process) != 0;
}

// Passed through EnumWindows as its context: process_id is the input, and found stays null until a
// window matches.
struct DialogSearch {
    DWORD process_id;
    HWND found;
};

BOOL CALLBACK FindDialogOf(HWND window, LPARAM context)
{
    auto *search = reinterpret_cast<DialogSearch *>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    char class_name[16] = {};
    GetClassNameA(window, class_name, sizeof class_name);
    // "#32770" is the window class of standard Windows dialogs, message boxes included. The
    // process check keeps other programs' dialogs out, and the visibility check passes over a
    // dialog not yet shown.
    if (owner == search->process_id && std::string(class_name) == "#32770" && IsWindowVisible(window)) {
        search->found = window;
        // FALSE ends the enumeration at the first match.
        return FALSE;
    }
    return TRUE;
}

struct DialogParts {
    std::string text;
    HWND button;
};

BOOL CALLBACK ReadDialogPart(HWND child, LPARAM context)
{
    auto *parts = reinterpret_cast<DialogParts *>(context);
    char class_name[16] = {};
    GetClassNameA(child, class_name, sizeof class_name);
    char text[4096] = {};
    GetWindowTextA(child, text, sizeof text);
    if (std::string(class_name) == "Button") {
        parts->button = child;
    } else if (std::string(class_name) == "Static" && text[0] != '\0') {
        parts->text += text;
    }
    return TRUE;
}

// Keeps a text of several lines on one report line: a line feed becomes a backslash and "n", a
// carriage return a backslash and "r".
std::string Escaped(const std::string &text)
{
    std::string escaped;
    for (const char c : text) {
        escaped += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    }
    return escaped;
}

// Returns 0 whenever the program ended by itself, whatever its exit code; that code appears in the
// report alone. A program that outlasts the deadline is terminated and gives 2.
int Finish(const PROCESS_INFORMATION &process)
{
    if (WaitForSingleObject(process.hProcess, kGenerousMs) != WAIT_OBJECT_0) {
        Report("timeout=the program's end");
        TerminateProcess(process.hProcess, 99);
        return 2;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    Report("exit=" + std::to_string(code));
    return 0;
}

int InConsole(int argc, char **argv)
{
    // A process can have one console at most, so AllocConsole would fail while the old one is
    // still attached.
    FreeConsole();
    if (!AllocConsole()) {
        Report("error=no console");
        return 2;
    }
    PROCESS_INFORMATION process{};
    if (!StartWithoutHandles(argc, argv, &process)) {
        Report("error=the program did not start");
        return 2;
    }
    // Waiting before the rows are read lets the program finish its output. The rows are reported
    // even after a timeout, and they follow the exit or timeout line.
    const int finished = Finish(process);
    // CONOUT$ opens the active screen buffer of the attached console, wherever standard output
    // leads.
    HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    GetConsoleScreenBufferInfo(console, &screen);
    // The zeroed structure leaves a width of 0 if the query fails; 80 columns then stand in.
    const SHORT width = screen.dwSize.X > 0 ? screen.dwSize.X : 80;
    for (SHORT row = 0; row < 40; ++row) {
        std::vector<char> line(static_cast<size_t>(width));
        DWORD read = 0;
        ReadConsoleOutputCharacterA(console, line.data(), static_cast<DWORD>(width), COORD{0, row}, &read);
        std::string text(line.data(), read);
        // Cuts the blanks that pad a row: "ab" and padding is erased from index 2. In a blank row
        // the search gives npos, and npos + 1 wraps to 0, so the whole text goes.
        text.erase(text.find_last_not_of(' ') + 1);
        Report("row=" + text);
    }
    return finished;
}

int InMessageBox(int argc, char **argv)
{
    FreeConsole();
    PROCESS_INFORMATION process{};
    if (!StartWithoutHandles(argc, argv, &process)) {
        Report("error=the program did not start");
        return 2;
    }
    DialogSearch search{process.dwProcessId, nullptr};
    // Looks for the box about every 50 ms, up to 1200 times. The wait on the process serves as the
    // pause, so a program that ends without a box is noticed at once.
    for (DWORD waited = 0; search.found == nullptr && waited < kGenerousMs; waited += 50) {
        EnumWindows(FindDialogOf, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) {
            if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
                Report("ended=without a message box");
                return Finish(process);
            }
        }
    }
    if (search.found == nullptr) {
        Report("timeout=a message box");
        TerminateProcess(process.hProcess, 99);
        return 2;
    }
    char title[256] = {};
    GetWindowTextA(search.found, title, sizeof title);
    DialogParts parts{"", nullptr};
    // Title and text are collected before OK is posted, since the box's windows vanish once it
    // closes.
    EnumChildWindows(search.found, ReadDialogPart, reinterpret_cast<LPARAM>(&parts));
    Report("title=" + std::string(title));
    Report("text=" + Escaped(parts.text));
    // Posted rather than sent, so this process does not block on the box's handling; Finish then
    // waits for the program under its own deadline.
    PostMessageA(search.found, WM_COMMAND, IDOK, 0);
    return Finish(process);
}

}  // namespace

int main(int argc, char **argv)
{
    g_report = GetStdHandle(STD_OUTPUT_HANDLE);
    // A mode without a program leaves this empty, so it ends in the usage text and exit code 2.
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "console") {
        return InConsole(argc, argv);
    }
    if (mode == "box") {
        return InMessageBox(argc, argv);
    }
    std::fputs("usage: show_text_peer console|box PROGRAM ARGS...\n", stderr);
    return 2;
}
