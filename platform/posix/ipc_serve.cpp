// The serving side: one listening socket per window, and the requests that
// arrive on it handed to the window procedure on the window's own thread.
//
// Bytes from a peer are judged by ParseRequest before anything else looks at
// them; a connection that breaks the protocol is closed and never reaches a
// window.
//
// Serving: connections take turns, one request each, and the window's thread
// never waits for the rest of a frame. What a peer may hold is bounded: a
// number of connections (one that has not exchanged a request, or has been
// quiet a while, gives way to a new one; one that exchanges requests never
// does), an incomplete frame for kPartialFrameMs from its first byte, an idle
// connection for kIdleConnectionMs, a few proxies per connection, and the
// buffers of all connections of the process together (kMostHeldBytes). Each
// wakeup accepts a few new connections at most, so that peers that connect
// and close in a loop cannot keep the thread from the requests.
//
// Latency: after an answer, the same caller's next request is awaited with a
// short blocked read (Linger), only on an empty buffer and only while nothing
// else of the thread is ready; the others are checked every 8 requests or
// after 2 ms. Callers send in bursts (a sender's tick is three queries and a
// block), and a blocked read wakes sooner than poll(): when this was written,
// strictly taking turns without it made a 120-byte round trip 20-25 % slower
// in bench/transport_bench. The gain depends on the machine (how much sooner
// a blocked read wakes): measure both ways before changing it.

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

constexpr int kListenBacklog = 128;
constexpr size_t kMostConnectionsPerWindow = 256;
constexpr int64_t kPartialFrameMs = 10000;     // an incomplete frame may wait this long after its first byte
constexpr int64_t kIdleConnectionMs = 15000;   // a connection with nothing to say is closed after this
constexpr size_t kFirstReadBytes = 4096;
constexpr size_t kKeptBufferBytes = 64 * 1024;  // room for the largest audio message; more is given back
constexpr int kServerSliceMs = 2;
constexpr int kMostLingeredRequests = 64;
constexpr int kMostAcceptsPerWakeup = 16;
constexpr int64_t kQuietMs = 1000;  // a connection that exchanged nothing for this long may give way
// Receive buffers larger than the first read's, over every connection of the
// process: 16 MiB, eight buffers for frames of the largest size at once (a
// buffer grows by doubling). A connection that exchanges requests of audio
// size is served beyond it; other peers' incomplete frames make room first.
constexpr size_t kMostHeldBytes = 16u << 20;

std::atomic<size_t> g_held_bytes{0};

size_t ChargeOf(size_t capacity)
{
    return capacity > kFirstReadBytes ? capacity : 0;
}

// Brings the process's count up to date with the connection's buffer.
void Recharge(Connection &connection)
{
    const size_t now = ChargeOf(connection.incoming.capacity);
    g_held_bytes += now;
    g_held_bytes -= connection.charged;
    connection.charged = now;
}

// A connection that exchanges requests, with a buffer of audio size: it
// keeps its buffer and may grow one when others hold the bound.
bool Exchanging(const Connection &connection, size_t capacity)
{
    return connection.answered && capacity <= kKeptBufferBytes;
}

void CloseConnection(Window &window, int fd)
{
    for (Connection &connection : window.connections) {
        if (connection.fd == fd) {
            ReleaseProxies(connection);
            g_held_bytes -= connection.charged;
            connection.charged = 0;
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

// Makes room for one more connection by closing one that has not exchanged
// a request, or else one that has been quiet for kQuietMs; the least recently
// active of them. None that is in a call, or exchanging requests.
void MakeRoom(Window &window, int64_t now)
{
    const Connection *chosen = nullptr;
    auto rank = [now](const Connection &connection) {
        return connection.dispatching ? 0 : !connection.answered ? 2 : now - connection.active_ms >= kQuietMs ? 1 : 0;
    };
    for (const Connection &connection : window.connections) {
        const int place = rank(connection);
        if (place > 0 && (chosen == nullptr || place > rank(*chosen) ||
                          (place == rank(*chosen) && connection.active_ms < chosen->active_ms))) {
            chosen = &connection;
        }
    }
    if (chosen != nullptr) {
        CloseConnection(window, chosen->fd);
    }
}

// A few of the connections that wait to be accepted; the rest wait for the
// next wakeup, after the requests of this one.
void AcceptSome(Window &window)
{
    for (int accepted = 0; accepted < kMostAcceptsPerWakeup; ++accepted) {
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
            MakeRoom(window, NowMs());
        }
        if (window.connections.size() >= kMostConnectionsPerWindow) {
            close(fd);  // every connection is in a call or exchanging requests
            continue;
        }
        AdoptConnection(window, fd);
    }
}

// Whether the buffer of connection `fd` may grow to hold `want` more bytes
// within the bound, after making room: first by dropping empty buffers of
// other connections, then by closing those whose frame has been incomplete
// longest; never a connection that is exchanging requests of audio size.
// One of those may grow beyond the bound, any other gives up its frame.
bool RoomToGrow(Window &window, int fd, size_t want)
{
    const Connection *reader = ConnectionOf(window, fd);
    const size_t grown = reader->incoming.CapacityFor(want);
    const size_t extra = ChargeOf(grown) > reader->charged ? ChargeOf(grown) - reader->charged : 0;
    const bool exchanging = Exchanging(*reader, grown);
    while (extra > 0 && g_held_bytes + extra > kMostHeldBytes) {
        Connection *victim = nullptr;
        for (Connection &connection : window.connections) {
            if (connection.fd == fd || connection.dispatching || connection.charged == 0 ||
                Exchanging(connection, connection.incoming.capacity)) {
                continue;
            }
            const bool empty = connection.incoming.size == 0;
            if (victim == nullptr || (empty && victim->incoming.size != 0) ||
                (empty == (victim->incoming.size == 0) && connection.frame_since_ms < victim->frame_since_ms)) {
                victim = &connection;
            }
        }
        if (victim == nullptr) {
            return exchanging;
        }
        if (victim->incoming.size == 0) {
            victim->incoming = ByteBuffer{};
            Recharge(*victim);
        } else {
            CloseConnection(window, victim->fd);
        }
    }
    return true;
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
    if (!RoomToGrow(window, fd, want)) {
        CloseConnection(window, fd);
        return ReadResult::Closed;
    }
    connection = ConnectionOf(window, fd);  // others may have been closed
    uint8_t *room = connection->incoming.Reserve(want);
    Recharge(*connection);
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
    connection->answered = true;
    if (connection->incoming.size == 0 && frame.capacity <= kKeptBufferBytes) {
        frame.size = 0;
        connection->incoming = std::move(frame);  // keep the grown buffer; a larger one goes
    }
    Recharge(*connection);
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

bool OpenWindowSocket(Window &window)
{
    // The socket is bound under a name that no window search reads, made to
    // listen, and only then given its window's name: a search that connected
    // between bind and listen would be refused and take the live window's
    // socket for a dead one's, and remove it.
    const std::string unlisted = "u" + window.socket_name.substr(1);
    SocketAddress address;
    SocketAddress unlisted_address;
    if (!OpenSocketAddress(window.socket_name, &address)) {
        return false;
    }
    if (!OpenSocketAddress(unlisted, &unlisted_address)) {
        CloseSocketAddress(&address);
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool listening = fd >= 0;
    if (listening) {
        // The socket file takes the mode of the socket when bind makes it
        // (less the umask): set here, no path is followed to set it afterwards.
        fchmod(fd, 0600);
        // Files of these names can only be left by a dead process with our pid.
        RemoveStaleSocket(window.socket_name);
        RemoveStaleSocket(unlisted);
        const char *failed = nullptr;
        if (bind(fd, reinterpret_cast<sockaddr *>(&unlisted_address.address), unlisted_address.length) != 0) {
            failed = "bind";
        } else if (listen(fd, kListenBacklog) != 0) {
            failed = "listen";
        } else if (rename(unlisted_address.address.sun_path, address.address.sun_path) != 0) {
            failed = "rename";
        }
        if (failed != nullptr) {
            const int error = errno;
            listening = false;
            close(fd);
            RemoveStaleSocket(unlisted);
            ReportWindowProblem(std::string("a window's socket could not be made in ") + SocketDirectory() + " (" +
                                failed + ": " + std::strerror(error) + ")");
        }
    }
    CloseSocketAddress(&address);
    CloseSocketAddress(&unlisted_address);
    if (!listening) {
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
        g_held_bytes -= connection.charged;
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
                AcceptSome(*window);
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

}  // namespace layer
