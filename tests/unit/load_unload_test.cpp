// Ending the process, or unloading the library, at awkward moments: from a
// callback on the monitor thread, and while another thread's exchange is stuck
// in its box. Each case runs in a child process that must end by itself, with
// the status it asked for, well before its alarm goes off.
#include <dlfcn.h>
#include <gtest/gtest.h>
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

// A box whose transfers never come back, as with WinUSB's missing time-out.
class StuckDevice : public platform::UsbDevice {
public:
    bool controlTransfer(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t&) override {
        entered.store(true);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::atomic<bool> entered{false};
};

enum class Slot { Arrival, Removal };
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

INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackEndsTheProcess,
    ::testing::Values(CallbackCase{"ArrivalExits", Slot::Arrival, Act::Exit, 3},
                      CallbackCase{"RemovalExits", Slot::Removal, Act::Exit, 4},
                      CallbackCase{"ArrivalUnloadsThenExits", Slot::Arrival, Act::UnloadThenExit, 5},
                      CallbackCase{"RemovalUnloadsThenExits", Slot::Removal, Act::UnloadThenExit, 6}),
    [](const ::testing::TestParamInfo<CallbackCase>& param) { return std::string(param.param.name); });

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
