// Program text on Windows: the standard output the program was given (a pipe,
// a file, its own console), else the console of the program that started it
// (a GUI program started from cmd.exe), else a message box.

#include "platform/console.h"

#include <string>

#include "platform/win32.h"

namespace {

bool UsableHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// All of `text` to a console (as the console's text) or to a file or pipe
// (lines ending in CR LF, as a console program's text-mode output has them).
bool WriteAll(HANDLE handle, const char *text)
{
    if (!UsableHandle(handle)) {
        return false;
    }
    DWORD mode = 0;
    const bool console = GetConsoleMode(handle, &mode) != 0;
    std::string bytes;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '\n' && !console) {
            bytes += '\r';
        }
        bytes += *c;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(bytes.size() - done);
        const BOOL ok = console ? WriteConsoleA(handle, bytes.data() + done, chunk, &written, nullptr)
                                : WriteFile(handle, bytes.data() + done, chunk, &written, nullptr);
        if (!ok || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

bool ShowProgramText(const char *title, const char *text)
{
    if (WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), text)) {
        return true;
    }
    // ERROR_ACCESS_DENIED: attached to a console already (Wine attaches a GUI
    // program to its parent's), without standard handles for it.
    const bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    if (attached || GetLastError() == ERROR_ACCESS_DENIED) {
        HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        const bool written = WriteAll(console, text);
        if (UsableHandle(console)) {
            CloseHandle(console);
        }
        if (attached) {
            FreeConsole();
        }
        if (written) {
            return true;
        }
    }
    return MessageBoxA(nullptr, text, title, MB_OK | MB_ICONINFORMATION) != 0;
}
