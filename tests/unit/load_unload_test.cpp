// Ending the process, or unloading the library, at awkward moments: from a
// callback on the monitor thread, and while another thread's exchange is stuck
// in its box. Each case runs in a child process that must end by itself, with
// the status it asked for, well before its alarm goes off.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "pexavo/platform/devices.h"
#include "plugged.h"
#include "wait.h"

namespace fs = std::filesystem;
using testing_support::StuckDevice;
using testing_support::stubBoxPath;
using testing_support::waitUntil;

namespace {

// A child that hangs is killed by this alarm, which the status check tells apart.
constexpr unsigned ChildDeadlineSeconds = 15;

fs::path libraryPath() { return fs::read_symlink("/proc/self/exe").parent_path() / "libpexavowin.so"; }

using Callback = void (*)(std::uint32_t);
using InitFn = std::int32_t (*)(Callback, Callback);
using CountFn = std::int32_t (*)(std::int32_t*);
using NumberDisplayFn = std::int32_t (*)(std::uint8_t, std::uint16_t);

void* library = nullptr;

void* loadLibrary() {
    library = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) std::_Exit(90);
    return library;
}

template <class F>
F symbol(const char* name) {
    void* address = dlsym(library, name);
    if (address == nullptr) std::_Exit(91);
    return reinterpret_cast<F>(address);
}

int listedBoxes() {
    std::int32_t count = -1;
    symbol<CountFn>("WUGetDeviceCount")(&count);
    return count;
}

enum class Slot { Arrival, Removal };

void PrintTo(Slot slot, std::ostream* os) { *os << (slot == Slot::Arrival ? "Arrival" : "Removal"); }
enum class Act { Exit, UnloadThenExit };

struct CallbackCase {
    const char* name;
    Slot slot;
    Act act;
    int status;
};

void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

std::atomic<Act> callback_act{Act::Exit};
std::atomic<int> callback_status{0};

// Set once the main thread has left the library's code for good: a callback
// that unloads the library must not pull it away under a call still running.
std::atomic<bool> main_thread_out{false};

void endingCallback(std::uint32_t) {
    while (!main_thread_out.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (callback_act.load() == Act::UnloadThenExit) dlclose(library);
    std::exit(callback_status.load());
}

void noCallback(std::uint32_t) {}

[[noreturn]] void runCallbackChild(const CallbackCase& c) {
    alarm(ChildDeadlineSeconds);
    callback_act.store(c.act);
    callback_status.store(c.status);
    const std::uint64_t box = testing_support::plugStub(stubBoxPath("A"));
    loadLibrary();
    if (c.slot == Slot::Arrival) {
        symbol<InitFn>("WUInitDeviceFN")(endingCallback, noCallback);
    } else {
        symbol<InitFn>("WUInitDeviceFN")(noCallback, endingCallback);
        if (!waitUntil([] { return listedBoxes() == 1; })) std::_Exit(92);
        platform::DeviceTree::instance().unplug(box);
    }
    main_thread_out.store(true);
    // The callback ends the process; the main thread must not get there first.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

class CallbackEndsTheProcess : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(CallbackEndsTheProcess, PromptlyWithItsOwnStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CallbackCase& c = GetParam();
    EXPECT_EXIT(runCallbackChild(c), ::testing::ExitedWithCode(c.status), "");
}

// A callback unloads the library and returns. The monitor thread that made
// the call ends there; the process goes on, and a later load starts afresh:
// nothing listed before its own initialisation, then the box again.
std::atomic<pid_t> unloading_thread{0};

void unloadingCallback(std::uint32_t) {
    while (!main_thread_out.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dlclose(library);
    unloading_thread.store(static_cast<pid_t>(syscall(SYS_gettid)));
}

bool threadAlive(pid_t tid) { return fs::exists("/proc/self/task/" + std::to_string(tid)); }

[[noreturn]] void runUnloadingCallbackChild(Slot slot) {
    alarm(ChildDeadlineSeconds);
    const std::uint64_t box = testing_support::plugStub(stubBoxPath("A"));
    loadLibrary();
    if (slot == Slot::Arrival) {
        symbol<InitFn>("WUInitDeviceFN")(unloadingCallback, noCallback);
    } else {
        symbol<InitFn>("WUInitDeviceFN")(noCallback, unloadingCallback);
        if (!waitUntil([] { return listedBoxes() == 1; })) std::_Exit(92);
        platform::DeviceTree::instance().unplug(box);
    }
    main_thread_out.store(true);
    if (!waitUntil([] { return unloading_thread.load() != 0; })) std::_Exit(93);
    if (!waitUntil([] { return !threadAlive(unloading_thread.load()); })) std::_Exit(94);
    if (slot == Slot::Removal) testing_support::plugStub(stubBoxPath("A"));
    loadLibrary();
    if (listedBoxes() != 0) std::_Exit(95);
    symbol<InitFn>("WUInitDeviceFN")(nullptr, nullptr);
    if (!waitUntil([] { return listedBoxes() == 1; })) std::_Exit(96);
    std::exit(8);
}

class CallbackUnloadsTheLibrary : public ::testing::TestWithParam<Slot> {};

TEST_P(CallbackUnloadsTheLibrary, AndReturnsWhileTheProcessGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runUnloadingCallbackChild(GetParam()), ::testing::ExitedWithCode(8), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CallbackUnloadsTheLibrary, ::testing::Values(Slot::Arrival, Slot::Removal),
                         [](const ::testing::TestParamInfo<Slot>& param) {
                             return std::string(param.param == Slot::Arrival ? "Arrival" : "Removal");
                         });

INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackEndsTheProcess,
    ::testing::Values(CallbackCase{"ArrivalExits", Slot::Arrival, Act::Exit, 3},
                      CallbackCase{"RemovalExits", Slot::Removal, Act::Exit, 4},
                      CallbackCase{"ArrivalUnloadsThenExits", Slot::Arrival, Act::UnloadThenExit, 5},
                      CallbackCase{"RemovalUnloadsThenExits", Slot::Removal, Act::UnloadThenExit, 6}),
    [](const ::testing::TestParamInfo<CallbackCase>& param) { return std::string(param.param.name); });

// A callback ends the monitor thread without returning: by pthread_exit, or
// it waits until the main thread cancels it. The library is unloaded after
// that thread has gone, and the unload does not wait for it for ever.
enum class MonitorEnd { Exit, Cancel };

std::atomic<MonitorEnd> monitor_end{MonitorEnd::Exit};
std::atomic<pthread_t> callback_thread{};
std::atomic<pid_t> callback_tid{0};

void threadEndingCallback(std::uint32_t) {
    callback_thread.store(pthread_self());
    callback_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    if (monitor_end.load() == MonitorEnd::Exit) pthread_exit(nullptr);
    for (;;) pause();  // until cancelled
}

[[noreturn]] void unloadAfterMonitorEnded(MonitorEnd end) {
    alarm(ChildDeadlineSeconds);
    monitor_end.store(end);
    testing_support::plugStub(stubBoxPath("A"));
    loadLibrary();
    symbol<InitFn>("WUInitDeviceFN")(threadEndingCallback, noCallback);
    if (!waitUntil([] { return callback_tid.load() != 0; })) std::_Exit(92);
    if (end == MonitorEnd::Cancel && pthread_cancel(callback_thread.load()) != 0) std::_Exit(93);
    if (!waitUntil([] { return !threadAlive(callback_tid.load()); })) std::_Exit(94);
    // The pass that the thread left holds the lock no more.
    if (listedBoxes() != 1) std::_Exit(95);
    dlclose(library);
    std::exit(9);
}

void PrintTo(MonitorEnd end, std::ostream* os) { *os << (end == MonitorEnd::Exit ? "PthreadExit" : "Cancel"); }

class MonitorEndedByCallback : public ::testing::TestWithParam<MonitorEnd> {};

TEST_P(MonitorEndedByCallback, UnloadGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadAfterMonitorEnded(GetParam()), ::testing::ExitedWithCode(9), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorEndedByCallback, ::testing::Values(MonitorEnd::Exit, MonitorEnd::Cancel),
                         [](const ::testing::TestParamInfo<MonitorEnd>& param) {
                             return std::string(param.param == MonitorEnd::Exit ? "PthreadExit" : "Cancel");
                         });

// Another thread is inside an exchange whose box never answers; the monitor
// waits for the lock behind it. The process ends anyway.
[[noreturn]] void exitDuringStuckExchange(int status) {
    alarm(ChildDeadlineSeconds);
    auto device = std::make_shared<StuckDevice>();
    platform::DeviceTree::instance().plug(testing_support::BoxGuid, stubBoxPath("A"), device);
    loadLibrary();
    symbol<InitFn>("WUInitDeviceFN")(nullptr, nullptr);
    if (!waitUntil([] { return listedBoxes() == 1; })) std::_Exit(92);
    auto display = symbol<NumberDisplayFn>("WUGeneral_NumberDisplay");
    std::thread([display] { display(7, 1); }).detach();
    if (!waitUntil([&] { return device->entered.load(); })) std::_Exit(93);
    // Let the monitor's next pass queue up for the lock behind the exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::exit(status);
}

TEST(ProcessEnd, DoesNotWaitForAnotherThreadsExchange) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitDuringStuckExchange(7), ::testing::ExitedWithCode(7), "");
}

}  // namespace
