// The monitor thread against clients on other threads: concurrent first
// initialisations, callbacks that call back into the library, and plug,
// unplug and offline storms.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "passes.h"
#include "pexavo/platform/devices.h"
#include "pexavowin.h"
#include "plugged.h"
#include "probes.h"
#include "wait.h"

using testing_support::plugStub;
using testing_support::stubBoxPath;
using testing_support::deviceCount;
using testing_support::threadCount;
using testing_support::waitUntil;

namespace {

// Every test reaches the same device tree through this accessor, so stubs plugged by one test stay
// plugged until something unplugs them.
platform::DeviceTree& tree() { return platform::DeviceTree::instance(); }

// Unplugs every stub, waits for the library's list to drain, then requires that no file or WinUSB
// handle is still open; if the wait times out, the ASSERT leaves only this helper, so the handle
// checks are skipped but the caller goes on.
void expectNoHandleLeft() {
    tree().unplugAll();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    EXPECT_EQ(tree().openFileHandles(), 0u);
    EXPECT_EQ(tree().openWinUsbHandles(), 0u);
}

TEST(ConcurrentMonitor, ConcurrentFirstInitialisationsStartOneMonitor) {
    // A first thread makes a sanitizer start its own helper thread now rather
    // than in the middle of the count.
    std::thread([] {}).join();
    // Taken after the warm-up thread, so the only thread the eight calls below may add is the
    // monitor.
    const int before = threadCount();
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    // Each caller spins on go, so all eight are running before any of them calls WUInitDevice and
    // the calls overlap as closely as possible.
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            EXPECT_EQ(WUInitDevice(), 0);
        });
    go = true;
    for (auto& t : callers) t.join();
    // Eight overlapping first initialisations must add exactly one thread between them.
    EXPECT_EQ(threadCount(), before + 1);
    // A box that becomes listed shows that the one thread started is a working monitor.
    plugStub(stubBoxPath("A"));
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    expectNoHandleLeft();
}

// Globals, because the callbacks are plain functions that get nothing but the count.
std::atomic<int> arrivals_seen{0};
std::atomic<int> count_mismatches{0};

// Reads deviceCount from inside the arrival callback on the monitor thread; the low 16 bits of the
// argument must match it, e.g. an argument of 3 while three boxes are listed.
void PEXAVOWIN_CALL countingArrival(uint32_t count) {
    ++arrivals_seen;
    if (deviceCount() != static_cast<int>(count & 0xFFFF)) ++count_mismatches;
}
// Takes every box off line from inside a removal pass.
void PEXAVOWIN_CALL offlineOnRemoval(uint32_t) { WUOfflineDevice(); }

TEST(ConcurrentMonitor, CallbacksMayCallTheExportsOnTheMonitorThread) {
    auto a = plugStub(stubBoxPath("A"));
    plugStub(stubBoxPath("B"));
    plugStub(stubBoxPath("C"));
    // The three stubs are plugged before the callbacks are registered, so the first pass reports
    // three arrivals.
    ASSERT_EQ(WUInitDeviceFN(countingArrival, offlineOnRemoval), 0);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 3; }));
    EXPECT_EQ(count_mismatches.load(), 0);

    tree().unplug(a);  // the removal callback empties the list mid-pass
    // Two full passes cover the pass that handles the removal and the one after it, which lists B
    // and C again after the offline.
    testing_support::PassWatcher passes;
    ASSERT_TRUE(passes.waitFullPasses(2));
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    EXPECT_EQ(count_mismatches.load(), 0);
    expectNoHandleLeft();
}

TEST(ConcurrentMonitor, PlugUnplugAndOfflineStormsLeaveNoHandleBehind) {
    ASSERT_EQ(WUInitDevice(), 0);
    constexpr int Boxes = 6;
    std::atomic<bool> stop{false};
    std::atomic<int> bad_counts{0};

    std::thread plugger([&] {
        // A fixed seed gives the same plug and unplug sequence on every run.
        std::mt19937 random(7);
        // Each slot holds the value returned by plugStub, with 0 meaning unplugged; every round
        // toggles one random slot.
        std::vector<std::uint64_t> attached(Boxes, 0);
        for (int round = 0; round < 400; ++round) {
            const int i = static_cast<int>(random() % Boxes);
            if (attached[i] != 0) {
                tree().unplug(attached[i]);
                attached[i] = 0;
            } else {
                std::string instance = "S";
                instance += std::to_string(i);
                attached[i] = plugStub(stubBoxPath(instance));
            }
            // A pause of up to 3 ms lets changes land at different points of a pass.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
        stop = true;
    });
    std::thread offliner([&] {
        while (!stop) {
            WUOfflineDevice();
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    std::thread counter([&] {
        while (!stop) {
            const int n = deviceCount();
            // With six slots, any count outside 0 to 6 means the list was read half-changed.
            if (n < 0 || n > Boxes) ++bad_counts;
        }
    });
    // The plugger is joined first because it is the thread that sets stop, which ends the other
    // two.
    plugger.join();
    offliner.join();
    counter.join();
    EXPECT_EQ(bad_counts.load(), 0);
    expectNoHandleLeft();
}

}  // namespace
