// The calling side of WM_COPYDATA across processes: one request and one
// reply over a Unix stream connection (frames in layer_wire.h), kept per
// proxy between calls.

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

// A caller's connection blocks in its sends and receives, for at most a slice
// at a time: a blocked read wakes sooner than a wait in poll() (on virtual
// machines by tens of microseconds), and between slices the calling thread
// serves its own windows, so that two processes that send to each other at
// once still make progress.
constexpr int kCallerSliceMs = 20;

int ReadyForCalls(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval slice{0, kCallerSliceMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    return fd;
}

// Between two slices of a blocked call: the thread's own windows are served,
// and the call goes on while its deadline allows and the user has not asked
// to close (a close request must not wait for a peer that does not answer).
bool NextSlice(int64_t deadline_ms)
{
    ServeThreadSockets(0, nullptr);
    return !CloseRequestedHere() && NowMs() < deadline_ms;
}

std::string SenderName(HWND sender)
{
    if (std::shared_ptr<Window> window = FindLocalWindow(sender)) {
        return window->socket_name;
    }
    return "";
}

bool SendAll(int fd, const uint8_t *bytes, size_t length, int64_t deadline_ms)
{
    while (length > 0) {
        const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            length -= static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!NextSlice(deadline_ms)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

bool ReceiveAll(int fd, uint8_t *bytes, size_t length, int64_t deadline_ms)
{
    while (length > 0) {
        const ssize_t got = recv(fd, bytes, length, 0);
        if (got > 0) {
            bytes += got;
            length -= static_cast<size_t>(got);
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!NextSlice(deadline_ms)) {
                return false;
            }
        } else {
            return false;  // 0: the peer is gone
        }
    }
    return true;
}

// One request and its reply on a connected fd, by the call's deadline; false
// when the exchange failed.
bool RoundTrip(int fd, const std::string &sender_name, const COPYDATASTRUCT &data, int64_t deadline, int64_t *result)
{
    uint8_t header[kRequestHeaderBytes];
    EncodeRequestHeader(header, data.dwData, data.cbData, static_cast<uint16_t>(sender_name.size()));
    iovec parts[3] = {
        {header, sizeof header},
        {const_cast<char *>(sender_name.data()), sender_name.size()},
        {data.lpData, data.cbData},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    // The usual case is one sendmsg; a partial send continues part by part.
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        sent = 0;
    }
    size_t skip = static_cast<size_t>(sent);
    for (const iovec &part : parts) {
        if (skip >= part.iov_len) {
            skip -= part.iov_len;
            continue;
        }
        if (!SendAll(fd, static_cast<const uint8_t *>(part.iov_base) + skip, part.iov_len - skip, deadline)) {
            return false;
        }
        skip = 0;
    }
    uint8_t reply[kReplyBytes];
    return ReceiveAll(fd, reply, sizeof reply, deadline) && DecodeReply(reply, result);
}

}  // namespace

// A connection to the window socket `name`; -1 when it is refused or absent.
// *refused tells a dead socket (nobody listens) from other failures. A
// listener whose backlog is full is waited for until the deadline, a slice at
// a time, or, without wait_if_busy, counted as alive (*busy).
int ConnectTo(const std::string &name, int64_t deadline_ms, bool wait_if_busy, bool *refused, bool *busy)
{
    *refused = false;
    if (busy != nullptr) {
        *busy = false;
    }
    SocketAddress place;
    if (!OpenSocketAddress(name, &place)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait_if_busy ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
        CloseSocketAddress(&place);
        return -1;
    }
    if (wait_if_busy) {
        // A blocking connect waits for room in the backlog, one slice at most.
        timeval slice{0, kCallerSliceMs * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    }
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&place.address), place.length) == 0) {
            CloseSocketAddress(&place);
            return ReadyForCalls(fd);
        }
        const int error = errno;
        if (wait_if_busy && (error == EAGAIN || error == EINTR) && NextSlice(deadline_ms)) {
            continue;
        }
        if (error == ECONNREFUSED || error == ENOENT) {
            *refused = true;
        } else if ((error == EAGAIN || error == EINPROGRESS) && busy != nullptr) {
            *busy = true;
        }
        CloseSocketAddress(&place);
        close(fd);
        return -1;
    }
}

// Nothing is ever sent to a client unasked, so a kept connection that is
// readable has been closed by its peer (or misbehaves).
bool KeptConnectionAlive(int fd)
{
    pollfd check{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    return poll(&check, 1, 0) == 0;
}

bool SendCopyDataRemote(const std::string &socket_name, std::shared_ptr<Proxy> proxy, HWND sender,
                        const COPYDATASTRUCT *data, int64_t timeout_ms, LRESULT *answer)
{
    *answer = 0;
    if (data->cbData > kLayerMostData || (data->cbData > 0 && data->lpData == nullptr)) {
        return false;
    }
    if (CloseRequestedHere()) {
        return false;  // the thread is closing: no peer may hold it now
    }
    const std::string sender_name = SenderName(sender);
    // One deadline for the whole call: the wait for a connection and the round trip.
    const int64_t deadline = NowMs() + timeout_ms;
    bool refused = false;
    int64_t result = 0;
    if (proxy == nullptr) {
        // A window of another thread of this process: a connection per call.
        const int fd = ConnectTo(socket_name, deadline, true, &refused);
        if (fd < 0) {
            return false;
        }
        const bool ok = RoundTrip(fd, sender_name, *data, deadline, &result);
        close(fd);
        *answer = ok ? static_cast<LRESULT>(result) : 0;
        return ok;
    }
    std::lock_guard<std::mutex> hold(proxy->io);
    if (proxy->fd >= 0 && !KeptConnectionAlive(proxy->fd)) {
        close(proxy->fd);
        proxy->fd = -1;
    }
    if (proxy->fd < 0) {
        proxy->fd = ConnectTo(socket_name, deadline, true, &refused);
        if (proxy->fd < 0) {
            return false;
        }
    }
    if (!RoundTrip(proxy->fd, sender_name, *data, deadline, &result)) {
        // Whatever state the connection is in, it cannot carry another call.
        close(proxy->fd);
        proxy->fd = -1;
        return false;
    }
    *answer = static_cast<LRESULT>(result);
    return true;
}

}  // namespace layer
