// Windows of any process of the user's session, by handle.
//
// A window's handle is made of its process id and a counter, so it is unique
// on the machine while the process lives. Each registered window listens on
// a sequenced-packet unix socket in the session's folder of named objects,
// which only the user can enter (session.h). A request from another process
// comes on a connection of its own, one packet answered by one packet
// (window_wire.h). Both ends check the other's credentials, so a process of
// another user that reaches the socket all the same (root, say) is dropped,
// and so is a socket that another user put there. Nothing piles up: the
// kernel holds at most a backlog of connections and a socket buffer of
// packets, the listener serves a few connections at once and a few requests
// on each, and a window takes a bounded number of posted messages. Windows
// of this process are called directly.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pexavo/platform/win32.h"
#include "pexavo/platform/window_registry.h"
#include "session.h"
#include "window_wire.h"
#include "pexavo/platform/thread_end.h"

namespace platform {
namespace {

using detail::NameResult;
using detail::SessionFolder;
using detail::UniqueFd;
using namespace wire;
using Clock = std::chrono::steady_clock;

// How long a caller waits for another process's window to answer, and how
// long a connection may stay open at the window.
constexpr int kAnswerTimeoutMs = 2000;
constexpr int kConnectionLifetimeMs = 10000;
constexpr std::size_t kMostConnections = 8;
constexpr unsigned kMostRequestsPerConnection = 8;
constexpr int kBacklog = 16;

std::string windowLabel(std::uint32_t handle) {
    char text[16];
    std::snprintf(text, sizeof text, "window %08X", handle);
    return text;
}

std::string userText(uid_t uid) { return "user " + std::to_string(static_cast<unsigned long>(uid)); }

// The address of `name` in the folder; false when it does not fit.
bool socketAddress(const SessionFolder& folder, const std::string& name, sockaddr_un& address, socklen_t& length) {
    const std::string path = detail::pathThrough(folder, name);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// The user id of the process at the other end of a connected socket.
std::optional<uid_t> peerUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

std::int32_t perform(std::uint32_t handle, WindowSink* sink, const Request& request) {
    switch (request.operation) {
    case OpVisible:
        return sink->windowVisible() ? 1 : 0;
    case OpPost:
        if (sink->windowPendingMessages() >= kMostPendingMessages) {
            detail::noteDropped(windowLabel(handle).c_str(), "its queue of posted messages is full");
            return kQueueFull;
        }
        sink->windowMessage(request.message, static_cast<WPARAM>(request.wparam), static_cast<LPARAM>(request.lparam));
        return 1;
    case OpForeground:
        sink->windowToForeground();
        return 1;
    case OpTop:
        sink->windowToTop();
        return 1;
    default:
        return 0;
    }
}

// Whether a process listens on the socket at `name`.
bool listened(const SessionFolder& folder, const std::string& name) {
    sockaddr_un address;
    socklen_t length;
    if (!socketAddress(folder, name, address, length)) return false;
    UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return false;
    return connect(probe.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 || errno == EAGAIN;
}

// Receives the requests of other processes for one window.
class Listener {
public:
    static std::unique_ptr<Listener> start(std::uint32_t handle, WindowSink* sink) {
        auto listener = std::unique_ptr<Listener>(new Listener);
        listener->handle_ = handle;
        listener->label_ = windowLabel(handle);
        listener->sink_ = sink;
        listener->name_ = socketName(handle);
        listener->wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!listener->wake_ || !listener->bind()) return nullptr;
        try {
            listener->thread_ = std::thread([raw = listener.get()] { raw->serve(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        return listener;
    }

    ~Listener() {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            if (write(wake_.get(), &one, sizeof one) < 0) {
                // eventfd writes of 1 only fail on overflow, which cannot happen here
            }
            thread_.join();
        }
        if (bound_) {
            socket_.reset();
            unlinkat(folder_.folder.get(), name_.c_str(), 0);
            detail::removeSessionFolderIfEmpty(folder_);
        }
    }

private:
    struct Connection {
        UniqueFd fd;
        unsigned served = 0;
        Clock::time_point until;
    };

    Listener() = default;

    bool bind() {
        for (int attempt = 0; attempt < 10; ++attempt) {
            NameResult opened = detail::openSessionFolder(detail::sessionName(), true, folder_);
            if (opened == NameResult::Ok) opened = detail::checkObject(folder_, name_, S_IFSOCK);
            if (opened == NameResult::Refused) return false;
            if (opened == NameResult::Failed) {
                if (errno == ENOENT) continue;
                return false;
            }
            sockaddr_un address;
            socklen_t length;
            if (!socketAddress(folder_, name_, address, length)) return false;
            socket_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!socket_) return false;
            if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
                bound_ = true;
                return listen(socket_.get(), kBacklog) == 0;
            }
            if (errno == EADDRINUSE) {
                // Left by a process of ours that died under the same id; a
                // live one (in another pid namespace) keeps its name.
                if (listened(folder_, name_)) return false;
                unlinkat(folder_.folder.get(), name_.c_str(), 0);
                continue;
            }
            if (errno != ENOENT) return false;  // ENOENT: the folder went away meanwhile
        }
        return false;
    }

    void serve() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign({{wake_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}});
            int timeout = -1;
            const auto now = Clock::now();
            for (const Connection& connection : connections_) {
                fds.push_back({connection.fd.get(), POLLIN, 0});
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection.until - now).count();
                int wait = left < 0 ? 0 : static_cast<int>(left) + 1;
                if (timeout < 0 || wait < timeout) timeout = wait;
            }
            int ready = poll(fds.data(), fds.size(), timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            // Connections first, in the order of the poll set, then the new ones.
            std::vector<Connection> kept;
            kept.reserve(connections_.size());
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                if (serveConnection(connections_[i], fds[i + 2].revents)) kept.push_back(std::move(connections_[i]));
            }
            connections_ = std::move(kept);
            if ((fds[1].revents & POLLIN) != 0) acceptConnections();
        }
    }

    // Serves what arrived on one connection; false when it is to be closed.
    bool serveConnection(Connection& connection, short events) {
        if ((events & POLLIN) == 0) return events == 0 && Clock::now() < connection.until;
        Request request{};
        ssize_t got = recv(connection.fd.get(), &request, sizeof request, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        if (got == 0) return false;  // the caller is done
        if (got != static_cast<ssize_t>(sizeof request) || request.magic != kMagic) {
            detail::noteDropped(label_.c_str(), "a malformed request");
            return false;
        }
        if (connection.served >= kMostRequestsPerConnection) {
            detail::noteDropped(label_.c_str(), "more than " + std::to_string(kMostRequestsPerConnection) +
                                                     " requests on one connection");
            return false;
        }
        ++connection.served;
        Answer answer{kMagic, request.operation, request.id, perform(handle_, sink_, request)};
        // A caller that does not read its answers loses its connection.
        return send(connection.fd.get(), &answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(sizeof answer);
    }

    void acceptConnections() {
        // A bounded round, so that a flood of connections cannot starve the served ones.
        for (int round = 0; round < kBacklog; ++round) {
            UniqueFd fd(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) return;
            std::optional<uid_t> user = peerUser(fd.get());
            if (!user || *user != geteuid()) {
                detail::noteDropped(label_.c_str(), user ? "from a process of " + userText(*user)
                                                         : std::string("from a process of unknown credentials"));
                continue;
            }
            if (connections_.size() >= kMostConnections) {
                detail::noteDropped(label_.c_str(),
                                    "more than " + std::to_string(kMostConnections) + " connections at once");
                continue;
            }
            connections_.push_back({std::move(fd), 0, Clock::now() + std::chrono::milliseconds(kConnectionLifetimeMs)});
        }
    }

    std::uint32_t handle_ = 0;
    std::string label_;
    WindowSink* sink_ = nullptr;
    std::string name_;
    SessionFolder folder_;
    UniqueFd socket_;
    UniqueFd wake_;
    bool bound_ = false;
    std::vector<Connection> connections_;  // the listener thread's own
    std::thread thread_;
};

struct Entry {
    WindowSink* sink;
    std::unique_ptr<Listener> listener;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, Entry> windows;
    std::uint32_t counter = 0;
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives every static destructor
    return *instance;
}

std::atomic<std::uint32_t> next_request{1};

std::uint32_t handleOf(HWND window) {
    auto value = reinterpret_cast<std::uintptr_t>(window);
    if (value == 0 || value > 0xFFFFFFFFu) return 0;
    return static_cast<std::uint32_t>(value);
}

// Sends the request to the window of another process and waits for its answer.
std::optional<std::int32_t> askOtherProcess(std::uint32_t handle, Request request) {
    SessionFolder folder;
    const std::string name = socketName(handle);
    NameResult opened = detail::openSessionFolder(detail::sessionName(), false, folder);
    if (opened == NameResult::Ok) opened = detail::checkObject(folder, name, S_IFSOCK);
    if (opened != NameResult::Ok) return std::nullopt;
    sockaddr_un address;
    socklen_t length;
    if (!socketAddress(folder, name, address, length)) return std::nullopt;
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    // A connect that finds the window's backlog full waits no longer than an answer.
    timeval limit{kAnswerTimeoutMs / 1000, (kAnswerTimeoutMs % 1000) * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // No window (ENOENT), or its process is gone (ECONNREFUSED): an unknown window at once.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
    std::optional<uid_t> user = peerUser(fd.get());
    if (!user || *user != geteuid()) {
        detail::noteDropped(windowLabel(handle).c_str(),
                            "its socket is held by a process of " + (user ? userText(*user) : std::string("nobody known")));
        return std::nullopt;
    }
    request.magic = kMagic;
    request.id = next_request.fetch_add(1);
    if (send(fd.get(), &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{fd.get(), POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        Answer answer{};
        ssize_t got = recv(fd.get(), &answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
        if (got == 0) return std::nullopt;  // closed: the window dropped the request
        if (got < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
        if (got == static_cast<ssize_t>(sizeof answer) && answer.magic == kMagic && answer.id == request.id)
            return answer.result;
    }
}

// Runs the request on the window, in this process or another; nothing when
// no such window exists.
std::optional<std::int32_t> call(HWND window, Operation operation, UINT message = 0, WPARAM wparam = 0,
                                 LPARAM lparam = 0) {
    std::uint32_t handle = handleOf(window);
    if (handle == 0) return std::nullopt;
    Request request{};
    request.operation = operation;
    request.message = message;
    request.wparam = wparam;
    request.lparam = lparam;
    // The process part decides, so that a child made by fork does not take
    // the windows it copied from its parent for its own.
    if ((handle >> 10) != (static_cast<std::uint32_t>(getpid()) & 0x3FFFFFu)) return askOtherProcess(handle, request);
    // A window of this process: called under the registry's lock, so that
    // unregistering waits for a call in progress.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.windows.find(handle);
    if (it == r.windows.end()) return std::nullopt;
    return perform(handle, it->second.sink, request);
}

BOOL answer(const std::optional<std::int32_t>& result) {
    if (!result) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (*result == kQueueFull) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    return *result != 0 ? TRUE : FALSE;
}

}  // namespace

HWND registerWindow(WindowSink* sink) {
    if (sink == nullptr) return nullptr;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Process ids stay below 2^22, which leaves 10 bits for the windows of a process.
    std::uint32_t base = (static_cast<std::uint32_t>(getpid()) & 0x3FFFFFu) << 10;
    std::uint32_t handle = 0;
    for (std::uint32_t tries = 0; tries < 1024; ++tries) {
        std::uint32_t candidate = base | (r.counter++ & 0x3FFu);
        if (candidate != 0 && r.windows.find(candidate) == r.windows.end()) {
            handle = candidate;
            break;
        }
    }
    if (handle == 0) return nullptr;
    // Without a listener the window is still reachable from this process.
    std::unique_ptr<Listener> listener = Listener::start(handle, sink);
    if (!listener) {
        std::fprintf(stderr, "window %08X: not reachable from other processes\n", handle);
        std::fflush(stderr);
    }
    r.windows.emplace(handle, Entry{sink, std::move(listener)});
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle));
}

void unregisterWindow(HWND window) {
    std::uint32_t handle = handleOf(window);
    if (handle == 0) return;
    std::unique_ptr<Listener> listener;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.windows.find(handle);
        if (it == r.windows.end()) return;
        listener = std::move(it->second.listener);
        r.windows.erase(it);
    }
    listener.reset();  // stops and joins its thread, outside the registry's lock
}

}  // namespace platform

// No exception leaves these calls: a failure to reach the window is an unknown window.
PEXAVO_PLATFORM_API PEXAVO_LETS_THREADS_END BOOL WINAPI IsWindowVisible(HWND window) {
    try {
        auto result = platform::call(window, platform::OpVisible);
        return result && *result != 0 ? TRUE : FALSE;
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        return FALSE;
    }
}

PEXAVO_PLATFORM_API PEXAVO_LETS_THREADS_END BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    try {
        return platform::answer(platform::call(window, platform::OpPost, message, wparam, lparam));
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        return platform::answer(std::nullopt);
    }
}

PEXAVO_PLATFORM_API PEXAVO_LETS_THREADS_END BOOL WINAPI SetForegroundWindow(HWND window) {
    try {
        return platform::answer(platform::call(window, platform::OpForeground));
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        return platform::answer(std::nullopt);
    }
}

PEXAVO_PLATFORM_API PEXAVO_LETS_THREADS_END BOOL WINAPI BringWindowToTop(HWND window) {
    try {
        return platform::answer(platform::call(window, platform::OpTop));
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        return platform::answer(std::nullopt);
    }
}
