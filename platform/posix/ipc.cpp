// Windows across processes: the per-user socket directory, one listening
// socket per window, FindWindowA over it, and WM_COPYDATA as one request and
// one reply over a Unix stream connection (frames in layer_wire.h).
//
// Trust: the directory is the user's own (mode 0700, not a link), and every
// accepted connection must come from a process of the same user. Bytes from
// a peer are judged by ParseRequest before anything else looks at them; a
// connection that breaks the protocol is closed and never reaches a window.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/posix/layer_internal.h"
#include "platform/posix/layer_wire.h"

namespace layer {

namespace {

constexpr int kListenBacklog = 128;
constexpr size_t kMostConnectionsPerWindow = 256;
constexpr int64_t kPartialFrameMs = 10000;  // an incomplete frame may wait this long
constexpr size_t kFirstReadBytes = 4096;
constexpr int kServerSliceMs = 2;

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

// A connection to the window socket `name`; -1 when it is refused or absent.
// *refused tells a dead socket (nobody listens) from other failures. A
// listener whose backlog is full is waited for until the deadline, or, without
// wait_if_busy, counted as alive (*busy).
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
        // A blocking connect waits for room in the backlog, at most this long.
        const int64_t left = std::max<int64_t>(1, deadline_ms - NowMs());
        timeval limit{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
        return ReadyForCalls(fd);
    }
    const int error = errno;
    if (error == ECONNREFUSED || error == ENOENT) {
        *refused = true;
    } else if ((error == EAGAIN || error == EINPROGRESS) && busy != nullptr) {
        *busy = true;
    }
    close(fd);
    return -1;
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

// The handle that stands for a sending window on this side: a proxy for its
// socket, made when first seen.
HWND ProxyFor(const std::string &name)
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
    const auto known = g_layer.proxy_by_socket.find(name);
    if (known != g_layer.proxy_by_socket.end()) {
        return reinterpret_cast<HWND>(known->second);
    }
    auto proxy = std::make_shared<Proxy>();
    proxy->handle = NewHandle();
    proxy->socket_name = name;
    const auto key = reinterpret_cast<uintptr_t>(proxy->handle);
    g_layer.proxies[key] = proxy;
    g_layer.proxy_by_socket[name] = key;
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

// Between two slices of a blocked call: the thread's own windows are served,
// and the call goes on while its deadline allows.
bool NextSlice(int64_t deadline_ms)
{
    ServeThreadSockets(0, nullptr);
    return NowMs() < deadline_ms;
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

// One request and its reply on a connected fd; false when the exchange failed.
bool RoundTrip(int fd, const std::string &sender_name, const COPYDATASTRUCT &data, int64_t *result)
{
    const int64_t deadline = NowMs() + LAYER_SEND_TIMEOUT_MS;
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

void AcceptAll(Window &window)
{
    for (;;) {
        // Blocking, with a slice as the longest wait: reads that must not
        // wait pass MSG_DONTWAIT.
        const int fd = accept4(window.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (!PeerIsThisUser(fd) || window.connections.size() >= kMostConnectionsPerWindow) {
            close(fd);
            continue;
        }
        AdoptConnection(window, fd);
    }
}

// Hands the complete frames of a connection to the window, one by one, each
// answered before the next is looked at. False when the connection was closed.
bool DispatchFrames(const std::shared_ptr<Window> &window, int fd)
{
    for (;;) {
        Connection *connection = ConnectionOf(*window, fd);
        if (connection == nullptr) {
            return false;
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
            connection->partial_since_ms = connection->incoming.size > 0 ? NowMs() : 0;
            return true;
        }
        // The frame leaves the buffer for the call: a nested loop inside the
        // window procedure may accept connections and move the buffers.
        ByteBuffer frame = std::move(connection->incoming);
        connection->incoming = ByteBuffer{};
        if (frame.size > frame_bytes) {
            std::memcpy(connection->incoming.Reserve(frame.size - frame_bytes), frame.bytes.get() + frame_bytes,
                        frame.size - frame_bytes);
            connection->incoming.size = frame.size - frame_bytes;
        }
        connection->dispatching = true;
        const std::string sender(reinterpret_cast<const char *>(frame.bytes.get()) + kRequestHeaderBytes,
                                 header.sender_name_bytes);
        COPYDATASTRUCT data{};
        data.dwData = static_cast<ULONG_PTR>(header.dw_data);
        data.cbData = header.cb_data;
        data.lpData = frame.bytes.get() + kRequestHeaderBytes + header.sender_name_bytes;
        const LRESULT result = window->destroyed ? 0
                                                 : window->procedure(window->handle, WM_COPYDATA,
                                                                     reinterpret_cast<WPARAM>(ProxyFor(sender)),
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
        connection->answered = true;
        if (connection->incoming.size == 0) {
            frame.size = 0;
            connection->incoming = std::move(frame);  // keep the grown buffer
        }
    }
}

// Reads what a connection brought and hands its complete frames on.
//
// Waits here are blocked reads of one short slice (kServerSliceMs), never
// poll(): on virtual machines a blocked read wakes tens of microseconds
// sooner. Two of them:
//  - once a frame's header is in, its rest is on its way and is awaited, for
//    at most kRestSlices slices;
//  - after an answer, the caller's next request is awaited for one slice,
//    since callers send in bursts (a sender's tick is three queries and a
//    block, each sent the moment the answer before it arrives).
// A peer that stops inside a frame, or sends nothing more, costs those slices
// and then waits in the loop's poll() like any other connection.
void ReadConnection(const std::shared_ptr<Window> &window, int fd)
{
    constexpr int kRestSlices = 10;
    constexpr int kMostReadsInARow = 64;  // then the loop serves the others
    int rest_slices = 0;
    int reads = 0;
    for (;;) {
        Connection *connection = ConnectionOf(*window, fd);
        if (connection == nullptr || connection->dispatching) {
            return;
        }
        const size_t rest = PendingFrameBytes(connection->incoming.bytes.get(), connection->incoming.size);
        const bool await_rest = rest > 0;
        const bool linger = !await_rest && connection->incoming.size == 0 && connection->answered;
        if ((await_rest && ++rest_slices > kRestSlices) || (linger && reads >= kMostReadsInARow)) {
            return;
        }
        // What fits the room the buffer has, and never less than a small
        // chunk: a short-lived connection then costs a small buffer, and a
        // busy one reads into the room its largest frame made.
        const size_t spare = connection->incoming.capacity - connection->incoming.size;
        const size_t want = await_rest ? rest : std::max(spare, kFirstReadBytes);
        uint8_t *room = connection->incoming.Reserve(want);
        const int flags = await_rest ? MSG_WAITALL : (linger ? 0 : MSG_DONTWAIT);
        const ssize_t got = recv(fd, room, want, flags);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            CloseConnection(*window, fd);  // the peer closed; a frame cut short is dropped
            return;
        }
        if (got < 0) {
            if (await_rest) {
                continue;  // another slice for the rest
            }
            connection->answered = false;
            return;  // drained, or no request followed in time: back to the loop
        }
        connection->answered = false;
        connection->incoming.size += static_cast<size_t>(got);
        ++reads;
        if (!DispatchFrames(window, fd)) {
            return;
        }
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
    window.connections.push_back(std::move(connection));
}

void ReadConnectionNow(const std::shared_ptr<Window> &window, int fd)
{
    ReadConnection(window, fd);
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
    if (const char *override_dir = std::getenv("TOLVANE_WIN32_DIR"); override_dir != nullptr && *override_dir) {
        directory = override_dir;
    } else if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        directory = std::string(runtime) + "/tolvane-win32";
    } else {
        directory = "/tmp/tolvane-win32-" + std::to_string(geteuid());
    }
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return "";
    }
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return "";  // a link, a file, or somebody else's directory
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
    // A file of this name can only be left by a dead process with our pid.
    RemoveStaleSocket(window.socket_name);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, kListenBacklog) != 0) {
        close(fd);
        return false;
    }
    chmod(address.sun_path, 0600);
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
    for (const Connection &connection : window.connections) {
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
    std::vector<pollfd> fds;
    const size_t extra_count = extra != nullptr ? extra->size() : 0;
    if (extra != nullptr) {
        for (pollfd &fd : *extra) {
            fd.revents = 0;
            fds.push_back(fd);
        }
    }
    int64_t now = NowMs();
    int64_t wake = timeout_ms < 0 ? INT64_MAX : now + timeout_ms;
    for (const auto &window : own) {
        if (window->listen_fd >= 0) {
            fds.push_back(pollfd{window->listen_fd, POLLIN, 0});
        }
        for (const Connection &connection : window->connections) {
            if (!connection.dispatching) {
                fds.push_back(pollfd{connection.fd, POLLIN, 0});
            }
            if (connection.partial_since_ms != 0) {
                wake = std::min(wake, connection.partial_since_ms + kPartialFrameMs);
            }
        }
    }
    const int wait = wake == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(wake - now, 0, INT_MAX));
    if (poll(fds.data(), fds.size(), wait) < 0) {
        return;
    }
    for (size_t i = 0; i < extra_count; ++i) {
        (*extra)[i].revents = fds[i].revents;
    }
    now = NowMs();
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
            } else if (ConnectionOf(*window, fds[i].fd) != nullptr) {
                ReadConnection(window, fds[i].fd);
            }
        }
        std::vector<int> overdue;
        for (const Connection &connection : window->connections) {
            if (connection.partial_since_ms != 0 && now - connection.partial_since_ms >= kPartialFrameMs) {
                overdue.push_back(connection.fd);
            }
        }
        for (int fd : overdue) {
            CloseConnection(*window, fd);
        }
    }
}

LRESULT SendCopyDataRemote(const std::string &socket_name, std::shared_ptr<Proxy> proxy, HWND sender,
                           const COPYDATASTRUCT *data)
{
    if (data->cbData > kLayerMostData || (data->cbData > 0 && data->lpData == nullptr)) {
        return 0;
    }
    const std::string sender_name = SenderName(sender);
    const int64_t connect_deadline = NowMs() + LAYER_SEND_TIMEOUT_MS;
    bool refused = false;
    int64_t result = 0;
    if (proxy == nullptr) {
        // A window of another thread of this process: a connection per call.
        const int fd = ConnectTo(socket_name, connect_deadline, true, &refused);
        if (fd < 0) {
            return 0;
        }
        const bool ok = RoundTrip(fd, sender_name, *data, &result);
        close(fd);
        return ok ? static_cast<LRESULT>(result) : 0;
    }
    std::lock_guard<std::mutex> hold(proxy->io);
    if (proxy->fd >= 0 && !KeptConnectionAlive(proxy->fd)) {
        close(proxy->fd);
        proxy->fd = -1;
    }
    if (proxy->fd < 0) {
        proxy->fd = ConnectTo(socket_name, connect_deadline, true, &refused);
        if (proxy->fd < 0) {
            return 0;
        }
    }
    if (!RoundTrip(proxy->fd, sender_name, *data, &result)) {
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
        std::shared_ptr<Proxy> proxy = FindProxy(ProxyFor(candidate.name));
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
