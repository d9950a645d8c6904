// The per-user directory of window sockets and the names of the sockets in
// it.
//
// Trust: the directory is the user's own (mode 0700 or narrower, not a link),
// and every accepted connection must come from a process of the same user.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/layer_internal.h"
#include "platform/posix/layer_wire.h"
#include "platform/posix/ipc_internal.h"

namespace layer {

namespace {

std::string UserName(uid_t uid)
{
    passwd entry{};
    passwd *found = nullptr;
    char text[1024];
    if (getpwuid_r(uid, &entry, text, sizeof text, &found) == 0 && found != nullptr) {
        return std::string(" (") + found->pw_name + ")";
    }
    return "";
}

}  // namespace

void ReportWindowProblem(const std::string &text)
{
    static std::mutex lock;
    static std::string reported;
    std::lock_guard<std::mutex> hold(lock);
    if (reported != text) {
        reported = text;
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    }
}

bool ValidSocketName(const std::string &name)
{
    if (name.empty() || name.size() > kMostSenderNameBytes || name[0] != 'c') {
        return false;
    }
    int dots = 0;
    for (char c : name.substr(1)) {
        if (c == '.') {
            ++dots;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return dots == 2;
}

bool OpenSocketAddress(const std::string &name, SocketAddress *place)
{
    *place = SocketAddress{};
    place->directory_fd = -1;
    place->address.sun_family = AF_UNIX;
    const std::string directory = SocketDirectory();
    if (directory.empty()) {
        return false;
    }
    std::string path = directory + "/" + name;
    if (path.size() >= sizeof place->address.sun_path) {
        // Checked again on the descriptor: the directory may have been
        // swapped since SocketDirectory looked at its path.
        const int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
        const std::string through = "/proc/self/fd/" + std::to_string(fd);
        path = through + "/" + name;
        struct stat reached {};
        const bool proc_reaches = stat(through.c_str(), &reached) == 0 && reached.st_ino == info.st_ino &&
                                  reached.st_dev == info.st_dev;
        if (!proc_reaches || path.size() >= sizeof place->address.sun_path) {
            close(fd);
            const std::string limit = std::to_string(sizeof place->address.sun_path - 1);
            ReportWindowProblem(
                proc_reaches ? "the window socket name " + name + " does not fit a socket address (" + limit +
                                   " bytes) even through " + through
                             : "the window socket " + directory + "/" + name + " has a path of " +
                                   std::to_string(directory.size() + 1 + name.size()) +
                                   " bytes, more than a socket address holds (" + limit +
                                   "), and /proc/self/fd, the way around that, is not mounted; set "
                                   "TOLVANE_WIN32_DIR to a directory of your own with mode 0700 and a shorter path");
            return false;
        }
        place->directory_fd = fd;
    }
    std::memcpy(place->address.sun_path, path.c_str(), path.size() + 1);
    place->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

void CloseSocketAddress(SocketAddress *place)
{
    if (place->directory_fd >= 0) {
        close(place->directory_fd);
        place->directory_fd = -1;
    }
}

// Removes a socket file of the directory, but only one that is a socket of ours.
void RemoveStaleSocket(const std::string &name)
{
    const std::string path = SocketDirectory() + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == geteuid()) {
        unlink(path.c_str());
    }
}

bool PeerIsThisUser(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == geteuid();
}

std::string SocketPrefixOf(const std::string &class_name)
{
    static const char kHex[] = "0123456789abcdef";
    std::string prefix = "c";
    for (unsigned char c : class_name) {
        prefix += kHex[c >> 4];
        prefix += kHex[c & 15];
    }
    return prefix + ".";
}

std::string SocketDirectory()
{
    std::string directory;
    bool chosen = true;  // named by TOLVANE_WIN32_DIR
    if (const char *override_dir = std::getenv("TOLVANE_WIN32_DIR"); override_dir != nullptr && *override_dir) {
        directory = override_dir;
    } else if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        directory = std::string(runtime) + "/tolvane-win32";
        chosen = false;
    } else {
        directory = "/tmp/tolvane-win32-" + std::to_string(geteuid());
        chosen = false;
    }
    const std::string mend = chosen ? "set TOLVANE_WIN32_DIR to a directory of your own with mode 0700"
                                    : "remove it, or set TOLVANE_WIN32_DIR to a directory of your own with mode 0700";
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        ReportWindowProblem("the window directory " + directory + " cannot be made (" + std::strerror(errno) +
                                "); " + mend);
        return "";
    }
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        ReportWindowProblem("the window directory " + directory + " is not a directory (a link or a file); " +
                                mend);
        return "";
    }
    if (info.st_uid != geteuid()) {
        ReportWindowProblem("the window directory " + directory + " belongs to user " +
                                std::to_string(info.st_uid) + UserName(info.st_uid) + ", not to this user " +
                                std::to_string(geteuid()) + UserName(geteuid()) + "; " + mend);
        return "";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Others could swap the files of its windows under them.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        ReportWindowProblem("the window directory " + directory + " may be written by other users (mode " +
                                mode + "); chmod 700 it, or " + mend);
        return "";
    }
    return directory;
}

}  // namespace layer
