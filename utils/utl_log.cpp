// Diagnostic log: UTL_WriteLog and its file.
//
// One line per report: "HH:MM:SS.t " (UTC, tenths of a second), the message,
// CR LF, written byte for byte. The file is opened, appended to and closed for
// every line, so nothing is lost when the process dies and other programs may
// read or move the file between lines.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/utl_state.h"

// ---- Module state --------------------------------------------------------

char UTL_LogFileName[UTL_LOG_FILE_NAME_BYTES];
int32_t UTL_LogLines;
CRITICAL_SECTION UTL_LogLock;

namespace {

bool utl_log_lock_prepared = false;
char utl_log_message[UTL_LOG_MESSAGE_BYTES];  // guarded by UTL_LogLock

// Appends, or creates the file when it cannot be opened; -1 when neither works.
// A new file is readable and writable by its owner only.
int utl_open_log_file()
{
    int file = open(UTL_LogFileName, O_WRONLY | O_APPEND | O_BINARY);
    if (file >= 0) {
        lseek(file, 0, SEEK_END);
        return file;
    }
    return open(UTL_LogFileName, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_BINARY, S_IRUSR | S_IWUSR);
}

void utl_write_all(int file, const char *text, size_t length)
{
    // Results are deliberately ignored: a line that cannot be written is lost
    // without notice, and it still counts.
    while (length > 0) {
        const auto written = write(file, text, static_cast<unsigned>(length));
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

}  // namespace

extern "C" {

void utl_prepare_log_lock(void)
{
    if (!utl_log_lock_prepared) {
        InitializeCriticalSection(&UTL_LogLock);
        utl_log_lock_prepared = true;
    }
}

int utl_log_name_is_set(void)
{
    return static_cast<signed char>(UTL_LogFileName[0]) > ' ' ? 1 : 0;
}

void utl_format_log_prefix(const SYSTEMTIME *time, char *out)
{
    std::snprintf(out, 12, "%02d:%02d:%02d.%01d ", time->wHour % 100, time->wMinute % 100, time->wSecond % 100,
                  (time->wMilliseconds / 100) % 10);
}

void UTL_WriteLog(const char *format, ...)
{
    if (utl_load_word(UTL_InitDone) == 0 || utl_load_word(UTL_LogLines) > UTL_LOG_LINE_BOUND) {
        return;
    }
    EnterCriticalSection(&UTL_LogLock);
    // Tested again under the lock, so that two threads passing the first test
    // together cannot write line 2002.
    if (utl_load_word(UTL_LogLines) <= UTL_LOG_LINE_BOUND) {
        va_list values;
        va_start(values, format);
        std::vsnprintf(utl_log_message, sizeof utl_log_message, format, values);
        va_end(values);
        if (utl_log_name_is_set()) {
            const int file = utl_open_log_file();
            if (file >= 0) {
                SYSTEMTIME now{};
                GetSystemTime(&now);
                char prefix[12];
                utl_format_log_prefix(&now, prefix);
                utl_write_all(file, prefix, std::strlen(prefix));
                utl_write_all(file, utl_log_message, std::strlen(utl_log_message));
                utl_write_all(file, "\r\n", 2);
                utl_store_word(UTL_LogLines, utl_load_word(UTL_LogLines) + 1);
                close(file);
            }
        }
    }
    LeaveCriticalSection(&UTL_LogLock);
}

}  // extern "C"
