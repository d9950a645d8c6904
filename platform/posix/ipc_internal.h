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
bool SocketAddress(const std::string &name, sockaddr_un *address, socklen_t *length);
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
