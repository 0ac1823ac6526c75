// A client that forks: in the child only the forking thread goes on, and the
// threads that stayed behind count as ended. What one of them held is
// abandoned, the library's monitor counts as stopped, and the child ends.
//
// Not among the concurrency tests: ThreadSanitizer does not follow a child of
// a process with threads, and ends a child that starts threads of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pexavo/platform/win32.h"
#include "pexavo/sim/box.h"
#include "pexavowin.h"
#include "plugged.h"
#include "probes.h"
#include "wait.h"

using testing_support::deviceCount;
using testing_support::waitUntil;

namespace {

// A child still running this long after its fork hangs; it is killed.
constexpr auto ChildDeadline = std::chrono::seconds(30);
// 60 s at the tests' time scale, for the waits inside a child.
constexpr DWORD HandleDeadline = 1200000;
constexpr int Hung = -1;

// The child's exit status, or Hung.
int awaitChild(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + ChildDeadline;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return Hung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the threads left behind owned is out of every reach in the child:
// LeakSanitizer, in a build that has it, does not look at a child's end.
std::atomic<bool> forked_child{false};

}  // namespace

extern "C" int __lsan_is_turned_off() { return forked_child.load() ? 1 : 0; }

namespace {

// Runs `body` in a forked child that exits (atexit handlers, the library's
// end and all) with its result.
pid_t forkChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        forked_child.store(true);
        std::exit(body());
    }
    return child;
}

struct Holder {
    HANDLE mutex;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
};

DWORD WINAPI holdUntilReleased(LPVOID argument) {
    auto& holder = *static_cast<Holder*>(argument);
    if (WaitForSingleObject(holder.mutex, INFINITE) != WAIT_OBJECT_0) return 1;
    holder.holding.store(true);
    while (!holder.release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ReleaseMutex(holder.mutex);
    return 0;
}

std::atomic<bool> taken_and_released{false};

DWORD WINAPI takeAndRelease(LPVOID argument) {
    HANDLE mutex = static_cast<HANDLE>(argument);
    if (WaitForSingleObject(mutex, HandleDeadline) == WAIT_OBJECT_0 && ReleaseMutex(mutex))
        taken_and_released.store(true);
    return 0;
}

// The platform in the child: a thread that stayed behind has ended, the mutex
// it held is abandoned; the forking thread's own hold (taken twice) is still
// its own, and once given up another thread takes the mutex.
TEST(ForkedChild, FindsThreadsLeftBehindEndedAndItsOwnHoldsKept) {
    Holder holder{CreateMutexA(nullptr, FALSE, nullptr)};
    HANDLE own = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_TRUE(holder.mutex != nullptr && own != nullptr);
    ASSERT_EQ(WaitForSingleObject(own, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_EQ(WaitForSingleObject(own, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    HANDLE thread = CreateThread(nullptr, 0, holdUntilReleased, &holder, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(waitUntil([&] { return holder.holding.load(); }));

    const pid_t child = forkChild([&] {
        if (WaitForSingleObject(thread, HandleDeadline) != WAIT_OBJECT_0) return 1;
        if (WaitForSingleObject(holder.mutex, HandleDeadline) != WAIT_ABANDONED) return 2;
        if (!ReleaseMutex(holder.mutex)) return 3;
        if (!ReleaseMutex(own) || !ReleaseMutex(own) || ReleaseMutex(own)) return 4;
        HANDLE taker = CreateThread(nullptr, 0, takeAndRelease, own, 0, nullptr);
        if (taker == nullptr || WaitForSingleObject(taker, HandleDeadline) != WAIT_OBJECT_0) return 5;
        return taken_and_released.load() ? 0 : 6;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(awaitChild(child), 0);
    holder.release.store(true);
    EXPECT_EQ(WaitForSingleObject(thread, HandleDeadline), static_cast<DWORD>(WAIT_OBJECT_0));
    ReleaseMutex(own);
    ReleaseMutex(own);
    CloseHandle(thread);
    CloseHandle(holder.mutex);
    CloseHandle(own);
}

std::atomic<bool> in_callback{false};
std::atomic<bool> leave_callback{false};
std::atomic<int> child_arrivals{0};

void WINAPI holdingArrival(std::uint32_t) {
    in_callback.store(true);
    while (!leave_callback.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WINAPI countingArrival(std::uint32_t) { child_arrivals.fetch_add(1); }

// Forked while an arrival callback holds the library lock on the monitor
// thread: the child's exports go on, its own initialisation starts a monitor
// of its own (which lists the box again), and it ends.
TEST(ForkedChild, GoesOnWhenTheMonitorHeldTheLock) {
    testing_support::plugStub(testing_support::stubBoxPath("A"));
    ASSERT_EQ(WUInitDeviceFN(holdingArrival, nullptr), 0);
    ASSERT_TRUE(waitUntil([] { return in_callback.load(); }));

    const pid_t child = forkChild([] {
        std::int32_t count = -1;
        if (WUGetDeviceCount(&count) != 0 || count != 1) return 1;
        if (WUInitDeviceFN(countingArrival, nullptr) != 0) return 2;
        if (!waitUntil([] { return child_arrivals.load() == 1; })) return 3;
        return deviceCount() == 1 ? 0 : 4;
    });
    ASSERT_GT(child, 0);
    const int status = awaitChild(child);
    leave_callback.store(true);
    EXPECT_EQ(status, 0);
}

// Clients on four boxes and the monitor keep the lock busy; children forked
// at random moments each call an export and exit. None hangs.
TEST(ForkedChildren, NeverHangWhereverTheForkLands) {
    std::vector<std::shared_ptr<sim::Box>> boxes;
    for (const char* instance : {"A", "B", "C", "D"}) {
        sim::Box::Options options;
        options.instance = instance;
        boxes.push_back(sim::Box::create(options));
        boxes.back()->plug();
    }
    ASSERT_EQ(WUInitDevice(), 0);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 4; }));

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (std::uint16_t index = 1; index <= 4; ++index)
        clients.emplace_back([&stop, index] {
            std::uint8_t mcu_id[3], sn[11], fw[4], bl[4];
            while (!stop.load()) WUGeneral_GetVersion(mcu_id, sn, fw, bl, index);
        });

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_us(0, 2000);
    std::vector<int> failures;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        const pid_t child = forkChild([] {
            std::int32_t count = -1;
            return WUGetDeviceCount(&count) == 0 && count == 4 ? 0 : 1;
        });
        ASSERT_GT(child, 0);
        if (const int status = awaitChild(child); status != 0) failures.push_back(status);
    }
    stop.store(true);
    for (auto& client : clients) client.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 200 children failed, the first with "
                                  << (failures.empty() ? 0 : failures.front()) << " (" << Hung << ": hung)";
}

}  // namespace
