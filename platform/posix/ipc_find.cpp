// Window discovery and proxies: FindWindowA over the socket directory, and
// the handles that stand for windows of other processes.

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

// Each connection keeps the proxies of the last few senders it named.
constexpr size_t kProxiesPerConnection = 4;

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

void ForgetProxy(const std::string &name)
{
    std::lock_guard<std::mutex> hold(g_layer.lock);
    const auto known = g_layer.proxy_by_socket.find(name);
    if (known != g_layer.proxy_by_socket.end()) {
        g_layer.proxies.erase(known->second);
        g_layer.proxy_by_socket.erase(known);
    }
}

}  // namespace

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
