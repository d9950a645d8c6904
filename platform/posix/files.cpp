// Files of the Win32 layer: the handful of calls behind the programs' output
// files, on plain descriptors.

#include "platform/win32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/layer_internal.h"

namespace {

// Carries out Win32 file calls on POSIX descriptors. A handle is the descriptor itself, shifted
// left by one with the low bit set, so there is no table to keep and the file position lives in
// the kernel. CreateFileA makes a handle through HandleOf; the other calls get the descriptor back
// through DescriptorOf, which gives -1 for anything else, a number the system calls refuse. After
// CloseFileHandle the handle must not be used, since a later open may get the same number.
int DescriptorOf(HANDLE file)
{
    return layer::IsFileHandle(file) ? static_cast<int>(reinterpret_cast<intptr_t>(file) >> 1) : -1;
}

// Descriptor 3 becomes 7 and descriptor 0 becomes 1, so a file handle is never null.
HANDLE HandleOf(int descriptor)
{
    return descriptor < 0 ? INVALID_HANDLE_VALUE
                          : reinterpret_cast<HANDLE>((static_cast<intptr_t>(descriptor) << 1) | 1);
}

}  // namespace

namespace layer {

bool IsFileHandle(HANDLE handle)
{
    // INVALID_HANDLE_VALUE is -1 and has its low bit set too, so it must be ruled out by name.
    return handle != INVALID_HANDLE_VALUE && (reinterpret_cast<intptr_t>(handle) & 1) != 0;
}

BOOL CloseFileHandle(HANDLE handle)
{
    const int descriptor = DescriptorOf(handle);
    return descriptor >= 0 && close(descriptor) == 0 ? TRUE : FALSE;
}

}  // namespace layer

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags_and_attributes, HANDLE)
{
    if (path == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    const bool reads = (access & GENERIC_READ) != 0;
    const bool writes = (access & GENERIC_WRITE) != 0;
    int flags = (reads && writes) ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    switch (disposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        // No O_TRUNC here: OpenOutputFile counts on the contents surviving until it has checked
        // the handle.
        flags |= O_CREAT;
        break;
    default:
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    const bool no_follow = (flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    if (no_follow) {
        flags |= O_NOFOLLOW;
    }
    // Non-blocking for the open only: a FIFO at the path must not hold the
    // caller until some other process opens its other end.
    int descriptor = open(path, flags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (descriptor < 0 && errno == ELOOP && no_follow) {
        // As on Windows, the link itself: its caller sees what it is.
        descriptor = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat status {};
        // ELOOP can also come from links among the folders, and the path may change between the
        // two opens, so only a descriptor shown to be a link is returned. The error is set again
        // because the calls in between may have changed errno.
        if (descriptor >= 0 && (fstat(descriptor, &status) != 0 || !S_ISLNK(status.st_mode))) {
            close(descriptor);
            descriptor = -1;
            errno = ELOOP;
        }
        return HandleOf(descriptor);
    }
    if (descriptor >= 0) {
        // Reads and writes must wait from here on: ReadFile and WriteFile retry only EINTR and
        // would take EAGAIN for a failure.
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    }
    return HandleOf(descriptor);
}

DWORD WINAPI GetFileType(HANDLE file)
{
    struct stat status {};
    if (fstat(DescriptorOf(file), &status) != 0) {
        return FILE_TYPE_UNKNOWN;
    }
    if (S_ISREG(status.st_mode)) {
        return FILE_TYPE_DISK;
    }
    if (S_ISCHR(status.st_mode)) {
        return FILE_TYPE_CHAR;
    }
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        return FILE_TYPE_PIPE;
    }
    return FILE_TYPE_UNKNOWN;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information)
{
    struct stat status {};
    if (information == nullptr || fstat(DescriptorOf(file), &status) != 0) {
        return FALSE;
    }
    *information = BY_HANDLE_FILE_INFORMATION{};
    information->dwFileAttributes = S_ISDIR(status.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                                    : S_ISLNK(status.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
                                                              : FILE_ATTRIBUTE_NORMAL;
    const auto size = static_cast<uint64_t>(status.st_size);
    // A size of 5 GiB gives high 1 and low 0x40000000.
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = static_cast<DWORD>(status.st_nlink);
    information->dwVolumeSerialNumber = static_cast<DWORD>(status.st_dev);
    information->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(status.st_ino) >> 32);
    information->nFileIndexLow = static_cast<DWORD>(status.st_ino);
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, DWORD *bytes_read, void *)
{
    ssize_t got;
    do {
        got = read(DescriptorOf(file), buffer, bytes);
    } while (got < 0 && errno == EINTR);
    if (bytes_read != nullptr) {
        *bytes_read = got > 0 ? static_cast<DWORD>(got) : 0;
    }
    // At the end of the file this is TRUE with 0 bytes read, which ReadOutputBytes takes as the
    // end.
    return got >= 0 ? TRUE : FALSE;
}

BOOL WINAPI WriteFile(HANDLE file, const void *buffer, DWORD bytes, DWORD *bytes_written, void *)
{
    // All of it, as Windows writes to a file.
    DWORD done = 0;
    while (done < bytes) {
        const ssize_t put = write(DescriptorOf(file), static_cast<const char *>(buffer) + done, bytes - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // On a disk with room for 10 of 28 bytes, one write can put 10 and the next fail; the
        // caller then gets 10 and FALSE.
        if (put <= 0) {
            break;
        }
        done += static_cast<DWORD>(put);
    }
    if (bytes_written != nullptr) {
        *bytes_written = done;
    }
    return done == bytes ? TRUE : FALSE;
}

DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, LONG *distance_high, DWORD method)
{
    const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    int64_t offset = distance;
    if (distance_high != nullptr) {
        const uint64_t high = static_cast<uint32_t>(*distance_high);
        // The low half is taken as unsigned: distance -1 with high 0 means offset 0xFFFFFFFF.
        // Without a high half, -1 keeps its sign and means one byte back.
        offset = static_cast<int64_t>((high << 32) | static_cast<uint32_t>(distance));
    }
    const off_t at = lseek(DescriptorOf(file), static_cast<off_t>(offset), whence);
    // Without a high half to return, a position above 0xFFFFFFFE would lose its upper bits or look
    // like the error value, so it is reported as a failure.
    if (at < 0 || (distance_high == nullptr && at > 0xFFFFFFFE)) {
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high != nullptr) {
        *distance_high = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
    }
    return static_cast<DWORD>(static_cast<uint64_t>(at));
}

BOOL WINAPI SetEndOfFile(HANDLE file)
{
    const int descriptor = DescriptorOf(file);
    // Moving by 0 only asks for the position, which ftruncate then makes the file's length;
    // callers place the pointer first.
    const off_t at = lseek(descriptor, 0, SEEK_CUR);
    return at >= 0 && ftruncate(descriptor, at) == 0 ? TRUE : FALSE;
}

}
