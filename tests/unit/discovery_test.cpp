// Discovery, the device list and the device-management exports against boxes
// that come and go on the simulated bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "passes.h"
#include "pexavo/platform/devices.h"
#include "pexavo/platform/runtime.h"
#include "pexavowin.h"
#include "plugged.h"
#include "probes.h"
#include "wait.h"

using testing_support::PassWatcher;
using testing_support::plugStub;
using testing_support::StubDevice;
using testing_support::stubBoxPath;
using testing_support::deviceCount;
using testing_support::threadCount;
using testing_support::waitUntil;

namespace {

// What the callbacks heard, in order: +n for an arrival, -n for a removal.
std::mutex heard_mutex;
// Written by the callbacks on the monitor thread and read by the test thread, always under
// heard_mutex.
std::vector<int> heard;

void PEXAVOWIN_CALL onArrival(uint32_t count) {
    std::lock_guard lock(heard_mutex);
    heard.push_back(static_cast<int>(count & 0xFFFF));
}
// A removal that leaves no box is stored as 0, because -0 is 0 for an int.
void PEXAVOWIN_CALL onRemoval(uint32_t count) {
    std::lock_guard lock(heard_mutex);
    heard.push_back(-static_cast<int>(count & 0xFFFF));
}
// Returns a copy taken under the lock, so callers can compare it without holding the mutex.
std::vector<int> heardSoFar() {
    std::lock_guard lock(heard_mutex);
    return heard;
}

platform::DeviceTree& tree() { return platform::DeviceTree::instance(); }

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lock(heard_mutex);
        heard.clear();
    }
    // Waits for the list to drain only where started_ was set.
    void TearDown() override {
        tree().unplugAll();
        if (started_) {
            EXPECT_TRUE(waitUntil([] { return deviceCount() == 0; }));
        }
    }
    void start() {
        // Set before the ASSERT, so teardown waits even when initialisation fails; a failing
        // ASSERT leaves only start().
        started_ = true;
        ASSERT_EQ(WUInitDeviceFN(onArrival, onRemoval), 0);
    }
    PassWatcher passes;
    bool started_ = false;
};

TEST_F(Discovery, CountIsZeroUntilTheFirstPassHasEnded) {
    // In real time the first pass starts 100 ms after the call at the earliest.
    // The count is read at that start, on the monitor's thread, so a slow test
    // thread cannot miss the moment.
    platform::setTimeScale(1.0);
    plugStub(stubBoxPath("A"));
    std::atomic<int> count_at_first_pass{-1};
    std::atomic<std::int64_t> first_pass_after_ms{-1};
    const auto called = std::chrono::steady_clock::now();
    // Registered before start(), so the hook catches the very first pass.
    passes.atNextPass([&] {
        first_pass_after_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - called).count());
        count_at_first_pass.store(deviceCount());
    });
    start();
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    EXPECT_EQ(count_at_first_pass.load(), 0);
    EXPECT_GE(first_pass_after_ms.load(), 100);
    EXPECT_EQ(heardSoFar(), std::vector<int>({1}));
}

// Before any initialisation, these exports return 0 and overwrite the 7 with 0, and no handle is
// opened although a box is plugged.
TEST_F(Discovery, OfflineAndCountBeforeAnyInitialisationDoNothing) {
    plugStub(stubBoxPath("A"));
    EXPECT_EQ(WUOfflineDevice(), 0);
    EXPECT_EQ(WUOfflineTestBoard(), 0);
    int32_t count = 7;
    EXPECT_EQ(WUGetTestBoardCount(&count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(tree().openFileHandles(), 0u);
}

TEST_F(Discovery, BoxesComeAndGoInDiscoveryOrderWithCallbacks) {
    plugStub(stubBoxPath("A"));
    auto b = plugStub(stubBoxPath("B"));
    auto c = plugStub(stubBoxPath("C"));
    start();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 3; }));
    // Arrivals report the count after each box was added: 1, 2, 3 in plug order.
    EXPECT_EQ(heardSoFar(), std::vector<int>({1, 2, 3}));

    tree().unplug(b);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    // Removing B from three boxes reports the remaining count, 2, as -2.
    EXPECT_EQ(heardSoFar().back(), -2);

    plugStub(stubBoxPath("B"));
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 3; }));
    EXPECT_EQ(heardSoFar().back(), 3);

    tree().unplug(c);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    // Each listed box holds one WinUSB handle and one file handle.
    EXPECT_EQ(tree().openWinUsbHandles(), 2u);
    EXPECT_EQ(tree().openFileHandles(), 2u);
}

TEST_F(Discovery, LastBoxRemovedGivesCountZeroAndRemovalWithZero) {
    auto a = plugStub(stubBoxPath("A"));
    start();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    tree().unplug(a);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    // The last removal is heard as 0.
    EXPECT_EQ(heardSoFar(), std::vector<int>({1, 0}));
    EXPECT_EQ(tree().openFileHandles(), 0u);
    EXPECT_EQ(tree().openWinUsbHandles(), 0u);
}

TEST_F(Discovery, SecondInitialisationStartsNoThreadAndReplacesTheCallbacks) {
    plugStub(stubBoxPath("A"));
    ASSERT_EQ(WUInitDevice(), 0);
    started_ = true;
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    const int threads = threadCount();
    ASSERT_EQ(WUInitDevice(), 0);
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(deviceCount(), 1);
    // WUInitDevice registered no callbacks, so nothing was heard, and the second call adds no
    // thread.
    EXPECT_TRUE(heardSoFar().empty());

    ASSERT_EQ(WUInitDeviceFN(onArrival, onRemoval), 0);
    EXPECT_EQ(deviceCount(), 1);  // the list is left alone
    auto b = plugStub(stubBoxPath("B"));
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    tree().unplug(b);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    // The replaced callbacks hear B arrive as the second box and leave as -1.
    EXPECT_EQ(heardSoFar(), std::vector<int>({2, -1}));

    // Null callbacks silence both: C's arrival adds nothing to heard.
    ASSERT_EQ(WUInitDeviceFN(nullptr, nullptr), 0);
    plugStub(stubBoxPath("C"));
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    EXPECT_EQ(heardSoFar(), std::vector<int>({2, -1}));
}

TEST_F(Discovery, OnlyPathsWhoseDeviceFieldIsTheBoxFilterAreListed) {
    const std::string guid = "#{423980e8-e1c8-407c-8d5e-aaa9bff390e3}";
    for (const std::string& path : {
             std::string("\\\\?\\usb#VID_04D8&PID_ED1E#A") + guid,  // upper case
             std::string("\\\\?\\usb#vid_04d8&pid_ed1f#B") + guid,  // another product
             std::string("\\\\?\\usb#vid_04d8&pid_ed1e"),           // one '#'
             std::string("vid_04d8&pid_ed1e"),                       // none
             std::string("\\\\?\\usb#vid_04d8&pid_ed1e_#C") + guid,
         })
        plugStub(path);
    // No path will be accepted, so the test waits a fixed three full passes instead of for a
    // count.
    start();
    ASSERT_TRUE(passes.waitFullPasses(3));
    EXPECT_EQ(deviceCount(), 0);
    EXPECT_EQ(tree().openFileHandles(), 0u);

    // One character, then the filter between two '#', with nothing after it.
    plugStub("x#vid_04d8&pid_ed1e#");  // the shortest accepted form
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 1; }));
}

// Each pass fails to open the held box; after five passes, no file handle has been left behind.
TEST_F(Discovery, BoxHeldByAnotherProcessStaysUnlistedWithoutPilingUpHandles) {
    auto stub = std::make_shared<StubDevice>();
    stub->held = true;
    plugStub(stubBoxPath("A"), stub);
    start();
    ASSERT_TRUE(passes.waitFullPasses(5));
    EXPECT_EQ(deviceCount(), 0);
    EXPECT_EQ(tree().openFileHandles(), 0u);
    EXPECT_EQ(tree().openWinUsbHandles(), 0u);

    stub->held = false;
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 1; }));
}

// The box leaves and returns between two passes, so the passes never see it gone: there is no
// removal, no second arrival, and it keeps a single WinUSB handle.
TEST_F(Discovery, BoxThatLeavesAndReturnsBetweenTwoPassesKeepsItsNode) {
    auto a = plugStub(stubBoxPath("A"));
    start();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    std::atomic<bool> replugged{false};
    passes.atNextPass([&] {
        tree().unplug(a);
        plugStub(stubBoxPath("A"));
        replugged = true;
    });
    ASSERT_TRUE(waitUntil([&] { return replugged.load(); }));
    ASSERT_TRUE(passes.waitFullPasses(2));
    EXPECT_EQ(deviceCount(), 1);
    EXPECT_EQ(heardSoFar(), std::vector<int>({1}));
    EXPECT_EQ(tree().openWinUsbHandles(), 1u);
}

TEST_F(Discovery, OfflineEmptiesTheListAtOnceAndTheNextPassListsTheBoxesAgain) {
    plugStub(stubBoxPath("A"));
    plugStub(stubBoxPath("B"));
    start();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    // Taken between two passes, on the monitor's thread at the start of a pass
    // (its lock is recursive), so no pass can list the boxes again before the
    // count is read, however slowly this thread runs.
    std::atomic<int> result{-1}, count{-1};
    // 99 is a sentinel, so a hook that never ran fails the checks below.
    std::atomic<std::size_t> winusb_handles{99}, file_handles{99};
    passes.atNextPass([&] {
        result.store(WUOfflineDevice());
        count.store(deviceCount());
        winusb_handles.store(tree().openWinUsbHandles());
        file_handles.store(tree().openFileHandles());
    });
    ASSERT_TRUE(passes.waitFullPasses(1));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(count.load(), 0);
    EXPECT_EQ(winusb_handles.load(), 0u);
    EXPECT_EQ(file_handles.load(), 0u);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    // The offline drops both boxes without callbacks, and the next pass reports them again as 1
    // and 2.
    EXPECT_EQ(heardSoFar(), std::vector<int>({1, 2, 1, 2}));  // no removal callbacks
}

TEST_F(Discovery, AnEnumerationWithNoAcceptedPathRemovesEveryBox) {
    auto a = plugStub(stubBoxPath("A"));
    auto b = plugStub(stubBoxPath("B"));
    start();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    // Both boxes vanish before the same pass enumerates, which reports two removals: -1, then 0.
    passes.atNextPass([&] {
        tree().unplug(a);
        tree().unplug(b);
    });
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    EXPECT_EQ(heardSoFar(), std::vector<int>({1, 2, -1, -0}));
}

TEST_F(Discovery, PathLengthLimits) {
    // 239 characters fit a node; 240 do not and are never listed; a path too
    // long for the 1024-byte detail buffer ends that pass's enumeration, so the
    // boxes behind it count as vanished.
    auto pathOfLength = [](std::size_t length) {
        std::string path = stubBoxPath("");
        // Pads with 'x' between the two '#' of the empty-instance path until the whole path
        // reaches length; the length must be at least the base path's size.
        path.insert(path.find("##") + 1, length - path.size(), 'x');
        return path;
    };
    ASSERT_EQ(pathOfLength(239).size(), 239u);
    plugStub(pathOfLength(239));
    plugStub(pathOfLength(240));
    start();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    // The 240-character path stays unlisted over three more passes, and only the listed box holds
    // a file handle.
    ASSERT_TRUE(passes.waitFullPasses(3));
    EXPECT_EQ(deviceCount(), 1);
    EXPECT_EQ(tree().openFileHandles(), 1u);

    tree().unplugAll();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    plugStub(stubBoxPath("A"));
    plugStub(pathOfLength(1019));
    plugStub(stubBoxPath("B"));
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));  // 1019 still fits the buffer
    tree().unplugAll();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    plugStub(stubBoxPath("A"));
    plugStub(pathOfLength(1020));
    plugStub(stubBoxPath("B"));
    // The 1020-character path ends enumeration, so B behind it counts as vanished and only A stays
    // listed.
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    ASSERT_TRUE(passes.waitFullPasses(3));
    EXPECT_EQ(deviceCount(), 1);
}

TEST(DllVersion, WritesFourWordsAndLeavesTheOtherTwo) {
    // The 9s show that four words are overwritten; 77 and 88 show that the last two are not.
    uint32_t version[6] = {9, 9, 9, 9, 77, 88};
    EXPECT_EQ(WUGetDllVersion(version), 0);
    EXPECT_EQ(std::vector<uint32_t>(version, version + 6), std::vector<uint32_t>({1, 0, 5, 1, 77, 88}));
}

}  // namespace
