// The arrival and removal callbacks run while the monitor's pass holds the
// library lock: an export called on another thread meanwhile returns only
// after the callback has returned.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pexavo/platform/devices.h"
#include "pexavowin.h"
#include "plugged.h"
#include "probes.h"
#include "wait.h"

using testing_support::deviceCount;
using testing_support::plugStub;
using testing_support::stubBoxPath;
using testing_support::waitUntil;

namespace {

// One callback asks a client thread to call an export, then waits a while for
// that call to return. Held the lock, the call cannot return in that time.
struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool returned = false;
    bool returned_during_callback = false;
    bool callback_done = false;
    int calls = 0;
} probe;

void PEXAVOWIN_CALL onEvent(uint32_t) {
    std::unique_lock lock(probe.mutex);
    if (probe.calls++ != 0) return;
    probe.asked = true;
    probe.changed.notify_all();
    // Long enough for the other thread to come to the lock on a loaded machine;
    // it ends early only when the export got through.
    probe.returned_during_callback = probe.changed.wait_for(lock, std::chrono::seconds(1), [] { return probe.returned; });
    probe.callback_done = true;
}

// Calls WUGetDeviceCount once the callback asks; gives the count it read.
std::thread client(std::int32_t& count) {
    return std::thread([&count] {
        {
            std::unique_lock lock(probe.mutex);
            probe.changed.wait(lock, [] { return probe.asked; });
        }
        WUGetDeviceCount(&count);
        std::lock_guard lock(probe.mutex);
        probe.returned = true;
        probe.changed.notify_all();
    });
}

void expectTheExportWaitedForTheCallback(std::thread& thread, const std::int32_t& count, std::int32_t expected) {
    thread.join();
    std::lock_guard lock(probe.mutex);
    EXPECT_TRUE(probe.callback_done);
    EXPECT_FALSE(probe.returned_during_callback) << "an export got the lock while a callback ran";
    // The export read the list as the pass left it.
    EXPECT_EQ(count, expected);
}

TEST(CallbackLock, ArrivalCallbackRunsUnderTheMonitorsLock) {
    std::int32_t count = -1;
    std::thread thread = client(count);
    ASSERT_EQ(WUInitDeviceFN(onEvent, nullptr), 0);
    const auto attachment = plugStub(stubBoxPath("ARRIVAL"));
    expectTheExportWaitedForTheCallback(thread, count, 1);
    platform::DeviceTree::instance().unplug(attachment);
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 0; }));
}

TEST(CallbackLock, RemovalCallbackRunsUnderTheMonitorsLock) {
    const auto attachment = plugStub(stubBoxPath("REMOVAL"));
    ASSERT_EQ(WUInitDeviceFN(nullptr, onEvent), 0);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    std::int32_t count = -1;
    std::thread thread = client(count);
    platform::DeviceTree::instance().unplug(attachment);
    expectTheExportWaitedForTheCallback(thread, count, 0);
}

}  // namespace
