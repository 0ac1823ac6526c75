// Time scale, messages shown to the user, and the stop of a library that
// cannot start.
#include "pexavo/platform/runtime.h"

#include <dlfcn.h>
#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "pexavo/platform/vcl.h"
#include "pexavo/platform/thread_end.h"

namespace platform {
namespace {

double scaleFromEnvironment() {
    const char* text = std::getenv("PEXAVO_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0.0) || value > 1000.0) {
        std::fprintf(stderr, "PEXAVO_TIME_SCALE=\"%s\" is not a positive number; running in real time\n", text);
        return 1.0;
    }
    return value;
}

std::atomic<double>& scaleValue() {
    static std::atomic<double> value{scaleFromEnvironment()};
    return value;
}

struct Messages {
    std::mutex mutex;
    std::vector<ShownMessage> shown;
    std::function<void(const ShownMessage&)> handler;
};

Messages& messages() {
    static Messages* instance = new Messages;
    return *instance;
}

}  // namespace

double timeScale() { return scaleValue().load(); }

void setTimeScale(double scale) {
    if (scale > 0.0) scaleValue().store(scale);
}

std::chrono::microseconds scaled(std::uint32_t milliseconds) {
    return std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(milliseconds) * 1000.0 * timeScale()));
}

namespace {

struct SleepObserver {
    std::mutex mutex;
    std::function<void(std::uint32_t)> observer;
    std::atomic<bool> set{false};  // spares the lock while nobody observes
};

SleepObserver& sleepObserver() {
    static SleepObserver* instance = new SleepObserver;
    return *instance;
}

}  // namespace

void setSleepObserver(std::function<void(std::uint32_t milliseconds)> observer) {
    SleepObserver& o = sleepObserver();
    std::lock_guard lock(o.mutex);
    o.set.store(static_cast<bool>(observer));
    o.observer = std::move(observer);
}

void sleepScaled(std::uint32_t milliseconds) {
    SleepObserver& o = sleepObserver();
    if (o.set.load()) {
        std::function<void(std::uint32_t)> observer;
        {
            std::lock_guard lock(o.mutex);
            observer = o.observer;
        }
        if (observer) observer(milliseconds);
    }
    std::this_thread::sleep_for(scaled(milliseconds));
}

void showMessage(const ShownMessage& message) {
    std::function<void(const ShownMessage&)> handler;
    {
        Messages& m = messages();
        std::lock_guard lock(m.mutex);
        m.shown.push_back(message);
        handler = m.handler;
    }
    if (message.caption.empty())
        std::fprintf(stderr, "[%s] %s\n", message.kind.c_str(), message.text.c_str());
    else
        std::fprintf(stderr, "[%s] %s: %s\n", message.kind.c_str(), message.caption.c_str(), message.text.c_str());
    if (handler) handler(message);
}

std::vector<ShownMessage> shownMessages() {
    Messages& m = messages();
    std::lock_guard lock(m.mutex);
    return m.shown;
}

void clearShownMessages() {
    Messages& m = messages();
    std::lock_guard lock(m.mutex);
    m.shown.clear();
}

void setMessageHandler(std::function<void(const ShownMessage&)> handler) {
    Messages& m = messages();
    std::lock_guard lock(m.mutex);
    m.handler = std::move(handler);
}

void failLibraryStart(const std::string& library, const std::string& reason) {
    std::fprintf(stderr, "error while loading shared libraries: %s: %s\n", library.c_str(), reason.c_str());
    std::fflush(stderr);
    _exit(127);
}

}  // namespace platform

extern char** environ;

namespace vcl {
namespace {

// A window system the message box can be drawn on: the one Qt would pick.
bool displayGiven() {
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
    return false;
}

// The program that draws the box, found beside this library (the build's
// output folder) or where the installation puts it; never through PATH.
std::string messageHelper() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ApplicationMessageBox), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code error;
    const std::filesystem::path library = std::filesystem::canonical(info.dli_fname, error);
    if (error) return {};
    for (const auto& candidate : {library.parent_path() / "pexavo-message",
                                  library.parent_path() / PEXAVO_MESSAGE_HELPER_FROM_LIBDIR / "pexavo-message"}) {
        struct stat status {};
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

// Draws the box and waits until the user has closed it, as a modal box keeps
// its caller. Without a display or the program it stays the line on standard
// error that showMessage printed.
void drawMessage(const std::string& caption, const std::string& text, int flags) {
    if (!displayGiven()) return;
    const std::string helper = messageHelper();
    if (helper.empty()) return;
    const std::string flag_text = std::to_string(static_cast<unsigned>(flags));
    char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(caption.c_str()),
                    const_cast<char*>(text.c_str()), const_cast<char*>(flag_text.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, helper.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// The simple message's caption: the program's name, as the class library's
// application title reads when nobody set it.
std::string programTitle() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.stem().string();
}

}  // namespace

PEXAVO_LETS_THREADS_END int ApplicationMessageBox(const char* text, const char* caption, int flags) {
    try {
        const std::string shown_caption = caption ? caption : "";
        const std::string shown_text = text ? text : "";
        platform::showMessage({"MessageBox", shown_caption, shown_text, static_cast<unsigned>(flags)});
        drawMessage(shown_caption, shown_text, flags);
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        // Out of memory while telling of it: the box is not shown.
    }
    return IDOK;
}

PEXAVO_LETS_THREADS_END void ShowMessage(const char* text) {
    try {
        const std::string shown_text = text ? text : "";
        platform::showMessage({"ShowMessage", "", shown_text, 0});
        drawMessage(programTitle(), shown_text, MB_OK);
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
    }
}

}  // namespace vcl
