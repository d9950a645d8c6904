// Output files through the platform's own open: CreateFileA with
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target.

#include "output/output_file.h"

namespace {

// Why the opened object may not be written, or empty when it may.
std::string Unusable(HANDLE file, const std::string &path)
{
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    // Tested first so that a link gets a message of its own instead of the general one below.
    if (known && (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return path + " is a symbolic link; it is left as it is (name the file itself)";
    }
    if (!known || GetFileType(file) != FILE_TYPE_DISK ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return path + " is not a regular file; it is left as it is";
    }
    return {};
}

}  // namespace

HANDLE OpenOutputFile(const std::string &path, OutputStart start, std::string *error)
{
    // Kept needs reading as well, since CaptureOpen checks the tag through this same handle.
    const DWORD access = GENERIC_WRITE | (start == OutputStart::Kept ? GENERIC_READ : 0);
    // OPEN_ALWAYS, not CREATE_ALWAYS: nothing is emptied before it is known
    // what was opened.
    HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot write " + path;
        return INVALID_HANDLE_VALUE;
    }
    std::string why = Unusable(file, path);
    // The pointer of a freshly opened file is at 0, so SetEndOfFile drops all it held. The order
    // matters: an object that Unusable has refused is not cut.
    if (why.empty() && start == OutputStart::Empty && SetEndOfFile(file) == 0) {
        why = "cannot write " + path;
    }
    if (!why.empty()) {
        CloseHandle(file);
        *error = why;
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

bool OutputPathUsable(const std::string &path, std::string *error)
{
    // OPEN_EXISTING with read access creates and changes nothing. The answer is only advance
    // notice: OpenOutputFile judges its own handle again, as the path may name something else by
    // then.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return true;  // nothing there yet (or unreadable): the open itself will tell
    }
    const std::string why = Unusable(file, path);
    CloseHandle(file);
    if (!why.empty()) {
        *error = why;
        return false;
    }
    return true;
}

bool WriteOutputBytes(HANDLE file, const void *bytes, size_t count)
{
    const auto *at = static_cast<const char *>(bytes);
    while (count > 0) {
        // WriteFile counts in 32 bits, so larger data goes in parts of at most 1 GiB: 2.5 GiB
        // takes three calls, the last of 0.5 GiB.
        const DWORD part = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        DWORD written = 0;
        if (WriteFile(file, at, part, &written, nullptr) == 0 || written != part) {
            return false;
        }
        at += part;
        count -= part;
    }
    return true;
}

bool ReadOutputBytes(HANDLE file, void *bytes, size_t count)
{
    auto *at = static_cast<char *>(bytes);
    while (count > 0) {
        const DWORD part = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        DWORD got = 0;
        // A short read is no failure, as the loop asks for the rest; zero bytes mean the file
        // ended early. Asking 8 bytes of a 5-byte file gets 5, then 0, and returns false.
        if (ReadFile(file, at, part, &got, nullptr) == 0 || got == 0) {
            return false;
        }
        at += got;
        count -= got;
    }
    return true;
}

uint64_t OutputFileSize(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information) == 0) {
        // Callers see 0 for a failed query as well as for an empty file.
        return 0;
    }
    return (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
}

bool CutOutputFile(HANDLE file, uint64_t size)
{
    LONG high = static_cast<LONG>(size >> 32);
    const DWORD low = SetFilePointer(file, static_cast<LONG>(size & 0xFFFFFFFFu), &high, FILE_BEGIN);
    // INVALID_SET_FILE_POINTER is also the low half of a valid offset.
    if (low == INVALID_SET_FILE_POINTER && (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | low) != size) {
        // Only a mismatch with the requested size is a failure. For size 0xFFFFFFFF the low half
        // equals the error value, but with high 0 the halves rebuild the same number and the cut
        // goes ahead.
        return false;
    }
    return SetEndOfFile(file) != 0;
}

bool WriteOutputFile(const std::string &path, const std::string &text, std::string *error)
{
    HANDLE file = OpenOutputFile(path, OutputStart::Empty, error);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool written = WriteOutputBytes(file, text.data(), text.size());
    if (!written) {
        CutOutputFile(file, 0);  // no document cut short that a reader could take for whole
    }
    // Closed before either result is reported, so no path leaves the handle open. A failed close
    // counts as a failed write because delayed write errors can surface there.
    const bool closed = CloseHandle(file) != 0;
    if (!written) {
        *error = "could not write all of " + path + "; it is left empty";
        return false;
    }
    if (!closed) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}
