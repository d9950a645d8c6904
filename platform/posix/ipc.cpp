// Windows across processes: the per-user socket directory, one listening
// socket per window, FindWindowA over it, and WM_COPYDATA as one request and
// one reply over a Unix stream connection (frames in layer_wire.h).
//
// Trust: the directory is the user's own (mode 0700 or narrower, not a link),
// and every accepted connection must come from a process of the same user.
// Bytes from a peer are judged by ParseRequest before anything else looks at
// them; a connection that breaks the protocol is closed and never reaches a
// window.
//
// Serving: connections take turns, one request each, and the window's thread
// never waits for the rest of a frame. What a peer may hold is bounded: a
// number of connections (the least recently active gives way to a new one),
// an incomplete frame for kPartialFrameMs from its first byte, an idle
// connection for kIdleConnectionMs, a few proxies per connection.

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

namespace layer {

namespace {

constexpr int kListenBacklog = 128;
constexpr size_t kMostConnectionsPerWindow = 256;
constexpr int64_t kPartialFrameMs = 10000;     // an incomplete frame may wait this long after its first byte
constexpr int64_t kIdleConnectionMs = 15000;   // a connection with nothing to say is closed after this
constexpr size_t kFirstReadBytes = 4096;
constexpr size_t kKeptBufferBytes = 64 * 1024;  // room for the largest audio message; more is given back
constexpr size_t kProxiesPerConnection = 4;
constexpr int kServerSliceMs = 2;
constexpr int kMostLingeredRequests = 64;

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

bool SocketAddress(const std::string &name, sockaddr_un *address, socklen_t *length)
{
    const std::string directory = SocketDirectory();
    if (directory.empty()) {
        return false;
    }
    const std::string path = directory + "/" + name;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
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

// Says once per process, on standard error, why the socket directory cannot
// be used: without it no window can be made or found, and the programs can
// only say that.
void ReportUnusableDirectory(const std::string &text)
{
    static std::mutex lock;
    static std::string reported;
    std::lock_guard<std::mutex> hold(lock);
    if (reported != text) {
        reported = text;
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    }
}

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

// A connection to the window socket `name`; -1 when it is refused or absent.
// *refused tells a dead socket (nobody listens) from other failures. A
// listener whose backlog is full is waited for until the deadline, a slice at
// a time, or, without wait_if_busy, counted as alive (*busy).
int ConnectTo(const std::string &name, int64_t deadline_ms, bool wait_if_busy, bool *refused, bool *busy = nullptr)
{
    *refused = false;
    if (busy != nullptr) {
        *busy = false;
    }
    sockaddr_un address;
    socklen_t length;
    if (!SocketAddress(name, &address, &length)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait_if_busy ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
        return -1;
    }
    if (wait_if_busy) {
        // A blocking connect waits for room in the backlog, one slice at most.
        timeval slice{0, kCallerSliceMs * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    }
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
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

std::string SenderName(HWND sender)
{
    if (std::shared_ptr<Window> window = FindLocalWindow(sender)) {
        return window->socket_name;
    }
    return "";
}

// Drops a connection's claim on a proxy (g_layer.lock held): a proxy known
// only as a sender goes when no open connection names it.
void ReleaseProxyLocked(uintptr_t key)
{
    const auto known = g_layer.proxies.find(key);
    if (known == g_layer.proxies.end()) {
        return;  // forgotten already: its socket was found dead
    }
    Proxy &proxy = *known->second;
    if (--proxy.named_by <= 0 && !proxy.found) {
        g_layer.proxy_by_socket.erase(proxy.socket_name);
        g_layer.proxies.erase(known);  // a call in progress holds its own reference
    }
}

void ReleaseProxies(Connection &connection)
{
    std::lock_guard<std::mutex> hold(g_layer.lock);
    for (uintptr_t key : connection.proxies) {
        ReleaseProxyLocked(key);
    }
    connection.proxies.clear();
}

// The handle that stands for a sending window on this side: a proxy for its
// socket, made when first seen. Named in a frame of `by`, the proxy is
// claimed by that connection, which keeps the last kProxiesPerConnection it
// named; without `by` it is FindWindowA's and stays.
HWND ProxyFor(const std::string &name, Connection *by)
{
    if (!ValidSocketName(name)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_layer.lock);
    for (const auto &entry : g_layer.windows) {
        if (!entry.second->destroyed && entry.second->socket_name == name) {
            return entry.second->handle;  // a window of this process
        }
    }
    std::shared_ptr<Proxy> proxy;
    const auto known = g_layer.proxy_by_socket.find(name);
    if (known != g_layer.proxy_by_socket.end()) {
        proxy = g_layer.proxies[known->second];
    } else {
        proxy = std::make_shared<Proxy>();
        proxy->handle = NewHandle();
        proxy->socket_name = name;
        const auto key = reinterpret_cast<uintptr_t>(proxy->handle);
        g_layer.proxies[key] = proxy;
        g_layer.proxy_by_socket[name] = key;
    }
    const auto key = reinterpret_cast<uintptr_t>(proxy->handle);
    if (by == nullptr) {
        proxy->found = true;
    } else if (std::find(by->proxies.begin(), by->proxies.end(), key) == by->proxies.end()) {
        ++proxy->named_by;
        by->proxies.push_back(key);
        if (by->proxies.size() > kProxiesPerConnection) {
            const uintptr_t oldest = by->proxies.front();
            by->proxies.erase(by->proxies.begin());
            ReleaseProxyLocked(oldest);
        }
    }
    return proxy->handle;
}

void ForgetProxy(const std::string &name)
{
    std::lock_guard<std::mutex> hold(g_layer.lock);
    const auto known = g_layer.proxy_by_socket.find(name);
    if (known != g_layer.proxy_by_socket.end()) {
        g_layer.proxies.erase(known->second);
        g_layer.proxy_by_socket.erase(known);
    }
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

void CloseConnection(Window &window, int fd)
{
    for (Connection &connection : window.connections) {
        if (connection.fd == fd) {
            ReleaseProxies(connection);
        }
    }
    close(fd);
    std::erase_if(window.connections, [fd](const Connection &c) { return c.fd == fd; });
}

Connection *ConnectionOf(Window &window, int fd)
{
    for (Connection &connection : window.connections) {
        if (connection.fd == fd) {
            return &connection;
        }
    }
    return nullptr;
}

FrameState StateOf(const Connection &connection)
{
    RequestHeader header{};
    size_t frame_bytes = 0;
    return ParseRequest(connection.incoming.bytes.get(), connection.incoming.size, &header, &frame_bytes);
}

bool HoldsRequest(const Connection &connection)
{
    return !connection.dispatching && StateOf(connection) == FrameState::Complete;
}

// Makes room for one more connection by closing the one that has been quiet
// longest (none that is in a call).
void MakeRoom(Window &window)
{
    const Connection *quietest = nullptr;
    for (const Connection &connection : window.connections) {
        if (!connection.dispatching && (quietest == nullptr || connection.active_ms < quietest->active_ms)) {
            quietest = &connection;
        }
    }
    if (quietest != nullptr) {
        CloseConnection(window, quietest->fd);
    }
}

void AcceptAll(Window &window)
{
    for (;;) {
        // Blocking, with a slice as the longest wait: reads that must not
        // wait pass MSG_DONTWAIT.
        const int fd = accept4(window.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (!PeerIsThisUser(fd)) {
            close(fd);
            continue;
        }
        if (window.connections.size() >= kMostConnectionsPerWindow) {
            MakeRoom(window);
        }
        if (window.connections.size() >= kMostConnectionsPerWindow) {
            close(fd);  // every connection is in a call
            continue;
        }
        AdoptConnection(window, fd);
    }
}

enum class ReadResult { Nothing, Read, Closed };

// One read of what the connection brought, without waiting unless `wait`
// (then a slice at most), and only while no whole request is buffered.
// Closed: the peer hung up, or its bytes break the protocol (the connection
// is closed then; a frame cut short is dropped).
ReadResult ReadSome(Window &window, int fd, bool wait)
{
    Connection *connection = ConnectionOf(window, fd);
    if (connection == nullptr || connection->dispatching) {
        return ReadResult::Nothing;
    }
    // What fits the room the buffer has, and never less than a small chunk
    // or than the rest of a frame whose header is in: a short-lived
    // connection then costs a small buffer, and a large frame one growth.
    const size_t spare = connection->incoming.capacity - connection->incoming.size;
    const size_t rest = PendingFrameBytes(connection->incoming.bytes.get(), connection->incoming.size);
    const size_t want = std::max({spare, rest, kFirstReadBytes});
    uint8_t *room = connection->incoming.Reserve(want);
    const ssize_t got = recv(fd, room, want, wait ? 0 : MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        CloseConnection(window, fd);
        return ReadResult::Closed;
    }
    if (got < 0) {
        return ReadResult::Nothing;
    }
    const int64_t now = NowMs();
    if (connection->incoming.size == 0) {
        connection->frame_since_ms = now;  // a frame is timed from its first byte
    }
    connection->incoming.size += static_cast<size_t>(got);
    connection->active_ms = now;
    if (StateOf(*connection) == FrameState::Malformed) {
        CloseConnection(window, fd);
        return ReadResult::Closed;
    }
    return ReadResult::Read;
}

// Hands the connection's first buffered request to the window and answers
// it. False when the connection was closed.
bool ServeOne(const std::shared_ptr<Window> &window, int fd)
{
    Connection *connection = ConnectionOf(*window, fd);
    if (connection == nullptr || connection->dispatching) {
        return connection != nullptr;
    }
    RequestHeader header{};
    size_t frame_bytes = 0;
    const FrameState state =
        ParseRequest(connection->incoming.bytes.get(), connection->incoming.size, &header, &frame_bytes);
    if (state == FrameState::Malformed) {
        CloseConnection(*window, fd);
        return false;
    }
    if (state == FrameState::NeedMore) {
        return true;
    }
    // The frame leaves the buffer for the call: a nested loop inside the
    // window procedure may accept connections and move the buffers.
    ByteBuffer frame = std::move(connection->incoming);
    connection->incoming = ByteBuffer{};
    connection->frame_since_ms = 0;
    if (frame.size > frame_bytes) {
        std::memcpy(connection->incoming.Reserve(frame.size - frame_bytes), frame.bytes.get() + frame_bytes,
                    frame.size - frame_bytes);
        connection->incoming.size = frame.size - frame_bytes;
        connection->frame_since_ms = NowMs();
    }
    connection->dispatching = true;
    const std::string sender(reinterpret_cast<const char *>(frame.bytes.get()) + kRequestHeaderBytes,
                             header.sender_name_bytes);
    const HWND sender_handle = ProxyFor(sender, connection);
    COPYDATASTRUCT data{};
    data.dwData = static_cast<ULONG_PTR>(header.dw_data);
    data.cbData = header.cb_data;
    data.lpData = frame.bytes.get() + kRequestHeaderBytes + header.sender_name_bytes;
    const LRESULT result =
        window->destroyed ? 0
                          : window->procedure(window->handle, WM_COPYDATA, reinterpret_cast<WPARAM>(sender_handle),
                                              reinterpret_cast<LPARAM>(&data));
    connection = ConnectionOf(*window, fd);
    if (connection == nullptr) {
        return false;
    }
    connection->dispatching = false;
    uint8_t reply[kReplyBytes];
    EncodeReply(reply, result);
    // 16 bytes to a peer that waits for them: they fit its socket buffer,
    // unless the peer piles up requests without reading, which ends it.
    if (send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof reply)) {
        CloseConnection(*window, fd);
        return false;
    }
    connection->active_ms = NowMs();
    if (connection->incoming.size == 0 && frame.capacity <= kKeptBufferBytes) {
        frame.size = 0;
        connection->incoming = std::move(frame);  // keep the grown buffer; a larger one goes
    }
    return true;
}

// One turn for every connection of the window that holds a request, starting
// after the one served last. The fd served when just one was, else -1.
int ServeRound(const std::shared_ptr<Window> &window, int *served)
{
    std::vector<int> turns;
    const std::vector<Connection> &all = window->connections;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].fd == window->last_served_fd) {
            start = i + 1;
        }
    }
    for (size_t i = 0; i < all.size(); ++i) {
        const Connection &connection = all[(start + i) % all.size()];
        if (HoldsRequest(connection)) {
            turns.push_back(connection.fd);
        }
    }
    for (int fd : turns) {
        if (window->destroyed) {
            break;
        }
        window->last_served_fd = fd;
        ServeOne(window, fd);
    }
    *served += static_cast<int>(turns.size());
    return turns.size() == 1 ? turns[0] : -1;
}

void CloseOverdue(Window &window, int64_t now)
{
    std::vector<int> overdue;
    for (const Connection &connection : window.connections) {
        if (connection.dispatching) {
            continue;
        }
        const bool cut = connection.incoming.size > 0 && StateOf(connection) == FrameState::NeedMore &&
                         now - connection.frame_since_ms >= kPartialFrameMs;
        const bool idle = connection.incoming.size == 0 && now - connection.active_ms >= kIdleConnectionMs;
        if (cut || idle) {
            overdue.push_back(connection.fd);
        }
    }
    for (int fd : overdue) {
        CloseConnection(window, fd);
    }
}

// The descriptors a wait of the thread watches: `extra` first, then the
// windows' listeners and the connections that may bring something.
std::vector<pollfd> Watched(const std::vector<std::shared_ptr<Window>> &own, const std::vector<pollfd> *extra,
                            int except_fd = -1)
{
    std::vector<pollfd> fds;
    if (extra != nullptr) {
        for (const pollfd &fd : *extra) {
            fds.push_back(pollfd{fd.fd, fd.events, 0});
        }
    }
    for (const auto &window : own) {
        if (window->listen_fd >= 0) {
            fds.push_back(pollfd{window->listen_fd, POLLIN, 0});
        }
        for (const Connection &connection : window->connections) {
            if (connection.fd != except_fd && !connection.dispatching && !HoldsRequest(connection)) {
                fds.push_back(pollfd{connection.fd, POLLIN, 0});
            }
        }
    }
    return fds;
}

// After a round that served one request and found nothing else to do, the
// same caller's next request is awaited for one slice with a blocked read,
// since callers send in bursts (a sender's tick is three queries and a block,
// each sent the moment the answer before it arrives). A blocked read wakes
// sooner than poll() on virtual machines (by tens of microseconds). Only an
// empty buffer is waited on, never the rest of a frame, and the chain ends
// when anything else of the thread is ready.
void Linger(const std::shared_ptr<Window> &window, int fd, const std::vector<std::shared_ptr<Window>> &own,
            std::vector<pollfd> *extra)
{
    // Whether others are ready is asked every few requests, and always once
    // the chain has taken a while: a check per request would cost the burst
    // a system call each time.
    constexpr int kChecksEvery = 8;
    constexpr int64_t kCheckAfterMs = 2;
    int unchecked = 0;
    int64_t checked_ms = NowMs();
    for (int lingered = 0; lingered < kMostLingeredRequests && !window->destroyed; ++lingered) {
        Connection *connection = ConnectionOf(*window, fd);
        if (connection == nullptr || connection->dispatching || connection->incoming.size != 0) {
            return;
        }
        if (ReadSome(*window, fd, true) != ReadResult::Read) {
            return;
        }
        connection = ConnectionOf(*window, fd);
        if (connection == nullptr || !HoldsRequest(*connection)) {
            return;  // the rest comes through the loop's wait
        }
        if (++unchecked >= kChecksEvery || NowMs() - checked_ms >= kCheckAfterMs) {
            std::vector<pollfd> others = Watched(own, extra, fd);
            if (poll(others.data(), others.size(), 0) != 0) {
                for (size_t i = 0; extra != nullptr && i < extra->size(); ++i) {
                    (*extra)[i].revents |= others[i].revents;
                }
                return;  // others first: the request waits for the next round
            }
            unchecked = 0;
            checked_ms = NowMs();
        }
        ServeOne(window, fd);
    }
}

std::once_flag g_exit_cleanup;

}  // namespace

void AdoptConnection(Window &window, int fd)
{
    timeval slice{0, kServerSliceMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    Connection connection;
    connection.fd = fd;
    connection.active_ms = NowMs();
    window.connections.push_back(std::move(connection));
}

void ReadConnectionNow(const std::shared_ptr<Window> &window, int fd)
{
    Connection *connection = ConnectionOf(*window, fd);
    if (connection != nullptr && !HoldsRequest(*connection) && ReadSome(*window, fd, false) == ReadResult::Closed) {
        return;
    }
    ServeOne(window, fd);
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
        ReportUnusableDirectory("the window directory " + directory + " cannot be made (" + std::strerror(errno) +
                                "); " + mend);
        return "";
    }
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        ReportUnusableDirectory("the window directory " + directory + " is not a directory (a link or a file); " +
                                mend);
        return "";
    }
    if (info.st_uid != geteuid()) {
        ReportUnusableDirectory("the window directory " + directory + " belongs to user " +
                                std::to_string(info.st_uid) + UserName(info.st_uid) + ", not to this user " +
                                std::to_string(geteuid()) + UserName(geteuid()) + "; " + mend);
        return "";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Others could swap the files of its windows under them.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        ReportUnusableDirectory("the window directory " + directory + " may be written by other users (mode " +
                                mode + "); chmod 700 it, or " + mend);
        return "";
    }
    return directory;
}

bool OpenWindowSocket(Window &window)
{
    sockaddr_un address;
    socklen_t length;
    if (!SocketAddress(window.socket_name, &address, &length)) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // The socket file takes the mode of the socket when bind makes it (less
    // the umask): set here, no path is followed to set it afterwards.
    fchmod(fd, 0600);
    // A file of this name can only be left by a dead process with our pid.
    RemoveStaleSocket(window.socket_name);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, kListenBacklog) != 0) {
        close(fd);
        return false;
    }
    window.listen_fd = fd;
    std::call_once(g_exit_cleanup, [] { std::atexit(CloseAllSockets); });
    return true;
}

void CloseWindowSocket(Window &window)
{
    if (window.listen_fd >= 0) {
        close(window.listen_fd);
        window.listen_fd = -1;
        RemoveStaleSocket(window.socket_name);
    }
    for (Connection &connection : window.connections) {
        ReleaseProxies(connection);
        close(connection.fd);
    }
    window.connections.clear();
}

void CloseAllSockets()
{
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> hold(g_layer.lock);
        for (const auto &entry : g_layer.windows) {
            if (entry.second->listen_fd >= 0) {
                names.push_back(entry.second->socket_name);
            }
        }
    }
    for (const std::string &name : names) {
        RemoveStaleSocket(name);
    }
}

void ServeThreadSockets(int timeout_ms, std::vector<pollfd> *extra)
{
    const std::vector<std::shared_ptr<Window>> own = OwnWindows();
    const size_t extra_count = extra != nullptr ? extra->size() : 0;
    std::vector<pollfd> fds = Watched(own, extra);
    int64_t now = NowMs();
    int64_t wake = timeout_ms < 0 ? INT64_MAX : now + timeout_ms;
    for (const auto &window : own) {
        for (const Connection &connection : window->connections) {
            if (connection.dispatching) {
                continue;
            }
            if (HoldsRequest(connection)) {
                wake = now;  // a request is waiting for its turn
            } else if (connection.incoming.size > 0) {
                wake = std::min(wake, connection.frame_since_ms + kPartialFrameMs);
            } else {
                wake = std::min(wake, connection.active_ms + kIdleConnectionMs);
            }
        }
    }
    const int wait = wake == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(wake - now, 0, INT_MAX));
    const int ready = poll(fds.data(), fds.size(), wait);
    if (ready < 0) {
        return;
    }
    bool other_ready = false;
    for (size_t i = 0; i < extra_count; ++i) {
        (*extra)[i].revents = fds[i].revents;
        other_ready = other_ready || fds[i].revents != 0;
    }
    int served = 0;
    int served_alone = -1;
    std::shared_ptr<Window> served_window;
    for (const auto &window : own) {
        if (window->destroyed) {
            continue;
        }
        for (size_t i = extra_count; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == window->listen_fd) {
                AcceptAll(*window);
                other_ready = true;
            } else if (ConnectionOf(*window, fds[i].fd) != nullptr &&
                       ReadSome(*window, fds[i].fd, false) != ReadResult::Read) {
                other_ready = true;  // closed, or woke for nothing
            }
        }
        const int before = served;
        const int alone = ServeRound(window, &served);
        if (served > before) {
            served_alone = alone;
            served_window = window;
        }
        CloseOverdue(*window, NowMs());
    }
    // Connections that brought only part of a frame count as something else
    // to do as well: they are served in the next round.
    for (size_t i = extra_count; i < fds.size() && !other_ready; ++i) {
        if (fds[i].revents != 0 && fds[i].fd != served_alone) {
            other_ready = true;
        }
    }
    if (served == 1 && served_alone >= 0 && !other_ready) {
        Linger(served_window, served_alone, own, extra);
    }
}

LRESULT SendCopyDataRemote(const std::string &socket_name, std::shared_ptr<Proxy> proxy, HWND sender,
                           const COPYDATASTRUCT *data)
{
    if (data->cbData > kLayerMostData || (data->cbData > 0 && data->lpData == nullptr)) {
        return 0;
    }
    if (CloseRequestedHere()) {
        return 0;  // the thread is closing: no peer may hold it now
    }
    const std::string sender_name = SenderName(sender);
    // One deadline for the whole call: the wait for a connection and the round trip.
    const int64_t deadline = NowMs() + LAYER_SEND_TIMEOUT_MS;
    bool refused = false;
    int64_t result = 0;
    if (proxy == nullptr) {
        // A window of another thread of this process: a connection per call.
        const int fd = ConnectTo(socket_name, deadline, true, &refused);
        if (fd < 0) {
            return 0;
        }
        const bool ok = RoundTrip(fd, sender_name, *data, deadline, &result);
        close(fd);
        return ok ? static_cast<LRESULT>(result) : 0;
    }
    std::lock_guard<std::mutex> hold(proxy->io);
    if (proxy->fd >= 0 && !KeptConnectionAlive(proxy->fd)) {
        close(proxy->fd);
        proxy->fd = -1;
    }
    if (proxy->fd < 0) {
        proxy->fd = ConnectTo(socket_name, deadline, true, &refused);
        if (proxy->fd < 0) {
            return 0;
        }
    }
    if (!RoundTrip(proxy->fd, sender_name, *data, deadline, &result)) {
        // Whatever state the connection is in, it cannot carry another call.
        close(proxy->fd);
        proxy->fd = -1;
        return 0;
    }
    return static_cast<LRESULT>(result);
}

HWND FindWindowByClass(const std::string &class_name, const char *window_name)
{
    const std::string directory = SocketDirectory();
    if (directory.empty() || class_name.empty() || class_name.size() > LAYER_MAX_CLASS_NAME) {
        return nullptr;
    }
    const std::string prefix = SocketPrefixOf(class_name);
    struct Candidate {
        int64_t modified_ns;
        std::string name;
    };
    std::vector<Candidate> candidates;
    if (DIR *listing = opendir(directory.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) != 0 || !ValidSocketName(name)) {
                continue;
            }
            struct stat info {};
            const std::string path = directory + "/" + name;
            if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == geteuid()) {
                candidates.push_back({static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                                      name});
            }
        }
        closedir(listing);
    }
    // The newest window first.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        return a.modified_ns != b.modified_ns ? a.modified_ns > b.modified_ns : a.name > b.name;
    });
    for (const Candidate &candidate : candidates) {
        {
            std::lock_guard<std::mutex> hold(g_layer.lock);
            bool local = false;
            for (const auto &entry : g_layer.windows) {
                const Window &window = *entry.second;
                if (!window.destroyed && window.socket_name == candidate.name) {
                    local = true;
                    if (window_name == nullptr || window.title == window_name) {
                        return window.handle;
                    }
                }
            }
            if (local) {
                continue;
            }
        }
        if (window_name != nullptr) {
            continue;  // titles of other processes' windows are not known here
        }
        std::shared_ptr<Proxy> proxy = FindProxy(ProxyFor(candidate.name, nullptr));
        if (proxy == nullptr) {
            continue;
        }
        std::unique_lock<std::mutex> hold(proxy->io, std::try_to_lock);
        if (!hold.owns_lock()) {
            return proxy->handle;  // another thread of ours is talking to it
        }
        if (proxy->fd >= 0) {
            if (KeptConnectionAlive(proxy->fd)) {
                return proxy->handle;
            }
            close(proxy->fd);
            proxy->fd = -1;
        }
        bool refused = false;
        bool busy = false;
        const int fd = ConnectTo(candidate.name, NowMs(), false, &refused, &busy);
        if (fd >= 0) {
            proxy->fd = fd;
            return proxy->handle;
        }
        if (busy) {
            return proxy->handle;  // alive, its backlog full: SendMessageA waits for it
        }
        hold.unlock();
        if (refused) {
            RemoveStaleSocket(candidate.name);
        }
        ForgetProxy(candidate.name);
    }
    return nullptr;
}

}  // namespace layer
