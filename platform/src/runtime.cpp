// Time scale, messages shown to the user, and the stop of a library that
// cannot start.
#include "pexavo/platform/runtime.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pexavo/platform/vcl.h"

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

namespace vcl {

int ApplicationMessageBox(const char* text, const char* caption, int flags) {
    platform::showMessage({"MessageBox", caption ? caption : "", text ? text : "", static_cast<unsigned>(flags)});
    return IDOK;
}

void ShowMessage(const char* text) { platform::showMessage({"ShowMessage", "", text ? text : "", 0}); }

}  // namespace vcl
