// What the parts of the layer's cross-process windows share (C++ only, not
// for callers): ipc_names.cpp, ipc_call.cpp, ipc_serve.cpp, ipc_find.cpp.
#ifndef TOLVANE_PLATFORM_POSIX_IPC_INTERNAL_H
#define TOLVANE_PLATFORM_POSIX_IPC_INTERNAL_H

#include <sys/un.h>

#include <string>

#include "platform/posix/layer_internal.h"

namespace layer {

// ---- Names (ipc_names.cpp) ----
// A name this layer may have given a window socket: "c", then hexadecimal
// digits and dots, no longer than a sender name may be.
bool ValidSocketName(const std::string &name);
// Where bind or connect reaches the socket `name` of the window directory.
// sun_path holds 107 bytes: when the directory's path leaves no room for the
// name, the address reaches the same file through a descriptor of the
// directory held open for the call (/proc/self/fd/N/NAME), so that any
// directory works whatever its path's length.
struct SocketAddress {
    sockaddr_un address;
    socklen_t length;
    int directory_fd;  // -1 when the path itself fits
};
// False, with the reason said once on standard error, when it cannot be had.
bool OpenSocketAddress(const std::string &name, SocketAddress *place);
void CloseSocketAddress(SocketAddress *place);
// Says once per process, on standard error, why windows cannot be made or
// found: the programs themselves can only say that they failed.
void ReportWindowProblem(const std::string &text);
// Removes a socket file of the directory, but only one that is a socket of ours.
void RemoveStaleSocket(const std::string &name);
bool PeerIsThisUser(int fd);

// ---- Calls (ipc_call.cpp) ----
// A connection to the window socket `name`; -1 when it is refused or absent.
int ConnectTo(const std::string &name, int64_t deadline_ms, bool wait_if_busy, bool *refused, bool *busy = nullptr);
// Whether a connection kept between calls may carry another one.
bool KeptConnectionAlive(int fd);

// ---- Proxies (ipc_find.cpp) ----
// The handle that stands for the sending window of socket `name`.
HWND ProxyFor(const std::string &name, Connection *by);
// Drops the connection's claims on the proxies its frames named.
void ReleaseProxies(Connection &connection);

}  // namespace layer

#endif
