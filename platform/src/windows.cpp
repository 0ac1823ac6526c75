// Windows of any process of the session, by handle.
//
// A window's handle is made of its process id and a counter, so it is unique
// on the machine while the process lives. Each registered window listens on
// an abstract unix datagram socket named after the session and the handle;
// the socket vanishes with its process, so a handle whose process died is
// simply unknown. A request from another process is one datagram, answered
// by one datagram to the sender's own (auto-bound) socket. Windows of this
// process are called directly.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

#include "pexavo/platform/win32.h"
#include "pexavo/platform/window_registry.h"
#include "session.h"

namespace platform {
namespace {

constexpr DWORD kErrorInvalidWindowHandle = 1400;
constexpr std::uint32_t kMagic = 0x50585731;  // "PXW1"
// How long a caller waits for another process's window to answer.
constexpr int kAnswerTimeoutMs = 2000;

enum Operation : std::uint32_t { OpVisible = 1, OpPost = 2, OpForeground = 3, OpTop = 4 };

struct Request {
    std::uint32_t magic;
    std::uint32_t operation;
    std::uint32_t id;
    std::uint32_t message;
    std::uint64_t wparam;
    std::int64_t lparam;
};

struct Answer {
    std::uint32_t magic;
    std::uint32_t operation;
    std::uint32_t id;
    std::int32_t result;
};

// The abstract socket address of a window; returns the address length.
socklen_t windowAddress(std::uint32_t handle, sockaddr_un& address) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", handle);
    std::string name = "pexavo-window-" + detail::sessionName() + "-" + hex;
    if (name.size() + 1 > sizeof address.sun_path) name.resize(sizeof address.sun_path - 1);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::int32_t perform(WindowSink* sink, const Request& request) {
    switch (request.operation) {
    case OpVisible:
        return sink->windowVisible() ? 1 : 0;
    case OpPost:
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

// Receives the requests of other processes for one window.
class Listener {
public:
    static std::unique_ptr<Listener> start(std::uint32_t handle, WindowSink* sink) {
        auto listener = std::unique_ptr<Listener>(new Listener);
        listener->sink_ = sink;
        listener->socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        listener->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (listener->socket_ < 0 || listener->wake_ < 0) return nullptr;
        sockaddr_un address;
        socklen_t length = windowAddress(handle, address);
        if (bind(listener->socket_, reinterpret_cast<sockaddr*>(&address), length) != 0) return nullptr;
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
            if (write(wake_, &one, sizeof one) < 0) {
                // eventfd writes of 1 only fail on overflow, which cannot happen here
            }
            thread_.join();
        }
        if (socket_ >= 0) close(socket_);
        if (wake_ >= 0) close(wake_);
    }

private:
    Listener() = default;

    void serve() {
        for (;;) {
            pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            Request request{};
            sockaddr_un from{};
            socklen_t from_length = sizeof from;
            ssize_t got = recvfrom(socket_, &request, sizeof request, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
            if (got != static_cast<ssize_t>(sizeof request) || request.magic != kMagic) continue;
            Answer answer{kMagic, request.operation, request.id, perform(sink_, request)};
            if (from_length > offsetof(sockaddr_un, sun_path))
                sendto(socket_, &answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&from), from_length);
        }
    }

    WindowSink* sink_ = nullptr;
    int socket_ = -1;
    int wake_ = -1;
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
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::int32_t> result;
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    // Binding only the family gives the socket an abstract name of its own,
    // to which the window answers.
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) == 0) {
        sockaddr_un to;
        socklen_t to_length = windowAddress(handle, to);
        request.magic = kMagic;
        request.id = next_request.fetch_add(1);
        if (sendto(fd, &request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), to_length) ==
            static_cast<ssize_t>(sizeof request)) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd pfd{fd, POLLIN, 0};
                int ready = poll(&pfd, 1, static_cast<int>(left.count()));
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) break;
                Answer answer{};
                ssize_t got = recv(fd, &answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
                if (got == static_cast<ssize_t>(sizeof answer) && answer.magic == kMagic && answer.id == request.id) {
                    result = answer.result;
                    break;
                }
            }
        }
    }
    close(fd);
    return result;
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
    return perform(it->second.sink, request);
}

BOOL answer(const std::optional<std::int32_t>& result) {
    if (!result) {
        SetLastError(kErrorInvalidWindowHandle);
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
    if (!listener) std::fprintf(stderr, "window %08X: not reachable from other processes\n", handle);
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
PEXAVO_PLATFORM_API BOOL WINAPI IsWindowVisible(HWND window) {
    try {
        auto result = platform::call(window, platform::OpVisible);
        return result && *result != 0 ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

PEXAVO_PLATFORM_API BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    try {
        return platform::answer(platform::call(window, platform::OpPost, message, wparam, lparam));
    } catch (...) {
        return platform::answer(std::nullopt);
    }
}

PEXAVO_PLATFORM_API BOOL WINAPI SetForegroundWindow(HWND window) {
    try {
        return platform::answer(platform::call(window, platform::OpForeground));
    } catch (...) {
        return platform::answer(std::nullopt);
    }
}

PEXAVO_PLATFORM_API BOOL WINAPI BringWindowToTop(HWND window) {
    try {
        return platform::answer(platform::call(window, platform::OpTop));
    } catch (...) {
        return platform::answer(std::nullopt);
    }
}
