// The platform layer's promises that the library and the updater build on.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/platform/win32.h"
#include "plugged.h"

using testing_support::plugStub;
using testing_support::stubBoxPath;

namespace {

// A thread may take the mutex repeatedly and must release once per take. A thread that ends
// holding it passes it on as abandoned.
TEST(PlatformMutex, IsRecursiveAndTakenOverWhenItsOwnerDied) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    // The second take by the owner succeeds at once and raises the count to two.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));  // no longer owned

    std::thread([&] { WaitForSingleObject(mutex, INFINITE); }).join();  // ends holding it
    // WAIT_ABANDONED still gives ownership: the release just after succeeds.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    bool released_elsewhere = true;
    std::thread([&] { released_elsewhere = ReleaseMutex(mutex); }).join();
    EXPECT_FALSE(released_elsewhere) << "only the owner releases";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
    // A second close of the same handle fails and sets ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(mutex));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A closed handle is refused, however recently this thread used it.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(mutex));
    // The new mutex is created already owned, hence the single release, and gets a different
    // handle, so the old one stays refused at the next wait.
    HANDLE next = CreateMutexA(nullptr, TRUE, nullptr);
    EXPECT_NE(next, mutex);
    EXPECT_TRUE(ReleaseMutex(next));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_FAILED);
    EXPECT_TRUE(CloseHandle(next));
}

// Another thread's hold answers a zero-time try and a timed wait with a
// time-out; its release ends a timed wait that still had time. An owner that
// ended is seen by either kind of wait, which then owns the mutex afresh.
TEST(PlatformMutex, ZeroAndTimedWaitsTellTimeOutsAndAbandonment) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    std::promise<void> held, go;
    // The holder takes the mutex, reports through held, and keeps it until go is set.
    std::thread holder([&, go_on = go.get_future()] {
        WaitForSingleObject(mutex, INFINITE);
        held.set_value();
        go_on.wait();
        ReleaseMutex(mutex);
    });
    held.get_future().wait();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(mutex, 20), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(mutex)) << "a wait that timed out owns nothing";
    go.set_value();
    // The long time-out only bounds the wait; the holder's release ends it.
    EXPECT_EQ(WaitForSingleObject(mutex, 600000), WAIT_OBJECT_0);
    holder.join();
    // The main thread already owns it from the timed wait, so this take nests and two releases
    // follow.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "the owner's try takes it again";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));

    for (const DWORD milliseconds : {0u, 1000u}) {
        std::thread([&] {
            WaitForSingleObject(mutex, INFINITE);
            WaitForSingleObject(mutex, INFINITE);
        }).join();  // ends holding it twice
        EXPECT_EQ(WaitForSingleObject(mutex, milliseconds), WAIT_ABANDONED) << milliseconds << " ms";
        // One release frees it although the ended thread took it twice.
        EXPECT_TRUE(ReleaseMutex(mutex));
        // Asserted: a mutex still held would keep the next round's thread waiting.
        ASSERT_FALSE(ReleaseMutex(mutex)) << "the ended owner's takes do not count";
        EXPECT_EQ(WaitForSingleObject(mutex, milliseconds), WAIT_OBJECT_0) << milliseconds << " ms";
        EXPECT_TRUE(ReleaseMutex(mutex));
    }
    EXPECT_TRUE(CloseHandle(mutex));
}

// Runs the tasks it is given on a thread of its own, each to its end before `run` returns.
class OtherThread {
public:
    // The worker runs each task with mutex_ held and then clears task_, which wakes run. thread_
    // is declared last, so the mutex, condition variable and flags exist before the thread starts.
    OtherThread()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  changed_.wait(lock, [&] { return task_ || done_; });
                  // A task already handed over still runs before done_ ends the loop; the loop
                  // exits only when there is no task.
                  if (!task_) return;
                  task_();
                  task_ = nullptr;
                  changed_.notify_all();
              }
          }) {}
    // Setting done_ under the lock and then notifying wakes the worker so it can return and be
    // joined.
    ~OtherThread() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Blocks until the worker has run the task and cleared task_, so one task runs at a time and
    // has finished on return.
    void run(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        task_ = std::move(task);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !task_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> task_;
    bool done_ = false;
    std::thread thread_;
};

// A mutex closed while a thread holds it, that thread or another, leaves the
// holder's other mutexes working and gives its memory to nothing else while
// the holder may still write to it.
TEST(PlatformMutex, ClosingAHeldMutexLeavesTheHoldersOtherMutexesAndTheHeapWhole) {
    // With closer_holds the main thread holds and closes the mutex itself; otherwise an
    // OtherThread holds it and the main thread closes it.
    for (const bool closer_holds : {true, false}) {
        SCOPED_TRACE(closer_holds ? "closed by its holder" : "closed by another thread");
        std::optional<OtherThread> other;
        if (!closer_holds) other.emplace();
        // Runs the task on the holder: the other thread if one exists, else inline.
        auto onHolder = [&](const std::function<void()>& task) { other ? other->run(task) : task(); };

        HANDLE first = CreateMutexA(nullptr, FALSE, nullptr);
        HANDLE second = CreateMutexA(nullptr, FALSE, nullptr);
        HANDLE unrelated = CreateMutexA(nullptr, FALSE, nullptr);
        ASSERT_TRUE(first != nullptr && second != nullptr && unrelated != nullptr);
        onHolder([&] { EXPECT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0); });
        // Closing an unrelated mutex between the two takes shows the holder's state survives a
        // close of a mutex it does not hold.
        EXPECT_TRUE(CloseHandle(unrelated));
        onHolder([&] { EXPECT_EQ(WaitForSingleObject(second, INFINITE), WAIT_OBJECT_0); });
        // first is closed while the holder still owns it.
        EXPECT_TRUE(CloseHandle(first));

        // Blocks of every small size, as the heap hands them out right after the close.
        std::vector<std::vector<unsigned char>> blocks;
        // Two blocks of each size from 8 to 1024 bytes, filled with 0xA5, so any later write by
        // the holder into freed mutex memory shows up as a changed byte.
        for (std::size_t size = 8; size <= 1024; size += 8)
            for (int copy = 0; copy < 2; ++copy) blocks.emplace_back(size, 0xA5);
        onHolder([&] {
            EXPECT_TRUE(ReleaseMutex(second));
            // The holder's release of the closed mutex is refused, not applied to freed memory.
            EXPECT_FALSE(ReleaseMutex(first));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        });
        // Ending the holder thread is also covered by the block check that follows.
        other.reset();  // the holder ends
        for (const auto& block : blocks)
            EXPECT_EQ(std::count(block.begin(), block.end(), 0xA5), static_cast<std::ptrdiff_t>(block.size()))
                << "a block of " << block.size() << " bytes was written to";

        // second is free again after the holder's release.
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(second));
        EXPECT_TRUE(CloseHandle(second));
    }
}

TEST(PlatformMutex, ReleaseRefusesHandlesOfOtherKinds) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    // A thread handle becomes signalled once its thread returns.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(ReleaseMutex(thread));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(PlatformLoader, WindowsNamesMapToSharedObjectsBesideTheCaller) {
    // The Windows library name is resolved to a loadable module; a known export resolves and an
    // unknown one returns null with ERROR_PROC_NOT_FOUND.
    HMODULE winusb = LoadLibraryW(L"WINUSB.DLL");
    ASSERT_NE(winusb, nullptr);
    EXPECT_NE(GetProcAddress(winusb, "WinUsb_ControlTransfer"), nullptr);
    EXPECT_EQ(GetProcAddress(winusb, "WinUsb_Nothing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(winusb));

    // An unknown name, a name with a parent-directory part and an empty name all fail alike with
    // ERROR_MOD_NOT_FOUND.
    for (const wchar_t* name : {L"NOSUCH.DLL", L"../winusb.dll", L""}) {
        EXPECT_EQ(LoadLibraryW(name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
}

TEST(PlatformSetupApi, DetailBufferMustHoldThePathAndItsFixedPart) {
    // Clears the device tree so the plugged stub is the only interface enumerated, which the
    // index-1 check at the end depends on.
    platform::DeviceTree::instance().unplugAll();
    const std::string path = stubBoxPath("A");
    plugStub(path);
    HDEVINFO set = SetupDiGetClassDevsA(&testing_support::BoxGuid, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &testing_support::BoxGuid, 0, &data));

    // alignas(8) lets the buffer be used as the detail structure.
    alignas(8) char buffer[512] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    DWORD required = 0;
    // Four bytes for cbSize, then the path and its terminating NUL; a 20-character path needs 25.
    const DWORD exact = static_cast<DWORD>(4 + path.size() + 1);
    // One byte short fails with ERROR_INSUFFICIENT_BUFFER and still reports the exact size in
    // required.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, exact - 1, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, exact);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, exact, nullptr, nullptr));
    EXPECT_STREQ(detail->DevicePath, path.c_str());

    // Index 1 is past the single interface, so enumeration ends with ERROR_NO_MORE_ITEMS.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &testing_support::BoxGuid, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    platform::DeviceTree::instance().unplugAll();
}

TEST(PlatformFiles, OpenFailsWhileAnotherProcessHoldsTheInterfaceAndTransfersFailOnceItIsGone) {
    const std::string path = stubBoxPath("A");
    auto stub = std::make_shared<testing_support::StubDevice>();
    stub->held = true;
    auto attachment = plugStub(path, stub);
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    // Share mode 3 is FILE_SHARE_READ | FILE_SHARE_WRITE. A held interface refuses the open with
    // ERROR_BUSY and leaves no open handle counted.
    EXPECT_EQ(CreateFileA(path.c_str(), access, 3, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_EQ(platform::DeviceTree::instance().openFileHandles(), 0u);
    stub->held = false;

    HANDLE file = CreateFileA(path.c_str(), access, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    auto link = platform::DeviceLink::ofFile(file);
    ASSERT_TRUE(link);
    // wLength in bytes 6 and 7 asks for 2 bytes, which matches data.
    std::uint8_t setup[8] = {0x41, 0, 0, 0, 0, 0, 2, 0};
    std::uint8_t data[2] = {0, 0};
    std::uint32_t moved = 0;
    EXPECT_TRUE(link->controlTransfer(setup, data, 2, moved));
    EXPECT_EQ(moved, 2u);

    platform::DeviceTree::instance().unplug(attachment);
    // The old handle stays bound to the removed attachment, so its transfers fail with moved reset
    // to 0, yet closing it still succeeds and drops the count.
    plugStub(path);  // back again: a new attachment, the old handle is stale
    EXPECT_FALSE(link->controlTransfer(setup, data, 2, moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(platform::DeviceTree::instance().openFileHandles(), 0u);
    platform::DeviceTree::instance().unplugAll();
}

TEST(PlatformTime, SleepsRunUnderTheScale) {
    platform::setTimeScale(0.5);
    // The count is 1000 times the scaled input: 100 × 0.5 × 1000 = 50000.
    EXPECT_EQ(platform::scaled(100).count(), 50000);
    // A negative scale is ignored and the previous 0.5 kept; the scale is process-wide, so the
    // next test sets it back to 1.
    platform::setTimeScale(-1);  // refused
    EXPECT_DOUBLE_EQ(platform::timeScale(), 0.5);
}

// Each case runs in its own process, so the choice of buses starts afresh.
TEST(PlatformUsbBuses, ChoiceFollowsTheSimulatorOrTheAskedBus) {
    struct Case {
        const char* asked;  // PEXAVO_USB_BUS, or null
        std::vector<std::string> started;
        const char* told;  // on standard error, or null
    };
    const Case cases[] = {
        {nullptr, {"sim"}, nullptr},  // the simulator is in this process
        {"sim", {"sim"}, nullptr},
        {"usbfs", {"usbfs"}, nullptr},
        {"usb", {}, "PEXAVO_USB_BUS is \"sim\" or \"usbfs\", not \"usb\""},
    };
    // Real time, since the next test shows a shortened scale makes the real bus refuse to start.
    platform::setTimeScale(1);
    for (const Case& c : cases) {
        if (c.asked != nullptr)
            setenv("PEXAVO_USB_BUS", c.asked, 1);
        else
            unsetenv("PEXAVO_USB_BUS");
        testing::internal::CaptureStderr();
        // startUsbBuses reports true exactly when some bus started, and an unknown name starts
        // none.
        EXPECT_EQ(platform::startUsbBuses(), !c.started.empty());
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(platform::startedUsbBuses(), c.started) << (c.asked ? c.asked : "unset");
        if (c.told != nullptr) {
            EXPECT_NE(told.find(c.told), std::string::npos) << told;
        }
        // Stopping between cases lets each choice start from nothing.
        platform::stopUsbBuses();
    }
    // Later tests then see no bus asked for.
    unsetenv("PEXAVO_USB_BUS");
}

TEST(PlatformUsbBuses, RealBusRefusesAShortenedTimeScale) {
    setenv("PEXAVO_USB_BUS", "usbfs", 1);
    // Whatever else the environment holds: a mocked-device test bed's variable
    // does not make the nodes any less real.
    setenv("UMOCKDEV_DIR", "/tmp", 1);
    // A scale below 1 is what the real bus refuses.
    platform::setTimeScale(0.05);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::startUsbBuses());
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("PEXAVO_TIME_SCALE is 0.05, but a real box needs its waits at real time"), std::string::npos)
        << told;
    EXPECT_TRUE(platform::startedUsbBuses().empty());
    // Refused, not tried again at every enumeration.
    testing::internal::CaptureStderr();
    // The refusal is remembered: a second start fails without printing again.
    EXPECT_FALSE(platform::startUsbBuses());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Stops the buses and clears both variables, so later tests don't inherit the choice.
    platform::stopUsbBuses();
    unsetenv("PEXAVO_USB_BUS");
    unsetenv("UMOCKDEV_DIR");
}

}  // namespace
