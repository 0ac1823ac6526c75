// The platform mutex under contention: one owner at a time, however often
// each thread takes it again inside its hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pexavo/platform/win32.h"

namespace {

// Each thread takes the mutex `rounds` times, twice nested, and holds it for
// `hold` each time; returns the number of times two threads were inside.
int contend(HANDLE mutex, int threads_wanted, int rounds, std::chrono::microseconds hold, long& counter) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_wanted; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                WaitForSingleObject(mutex, INFINITE);
                if (inside.fetch_add(1) != 0) ++overlaps;
                WaitForSingleObject(mutex, INFINITE);
                ++counter;
                if (hold.count() != 0) std::this_thread::sleep_for(hold);
                ReleaseMutex(mutex);
                inside.fetch_sub(1);
                ReleaseMutex(mutex);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return overlaps.load();
}

TEST(PlatformMutexContention, OneOwnerAtATimeThroughNestedTakes) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    long counter = 0;  // guarded by the mutex alone
    // Short holds, which the waiters mostly spin through, and long ones, for
    // which they go to sleep and are woken.
    EXPECT_EQ(contend(mutex, 6, 3000, std::chrono::microseconds(0), counter), 0);
    EXPECT_EQ(contend(mutex, 4, 40, std::chrono::microseconds(300), counter), 0);
    EXPECT_EQ(counter, 6L * 3000 + 4L * 40);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "every hold was let go";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

// A waiter that went to sleep while the holder ended still takes the mutex over.
TEST(PlatformMutexContention, SleepingWaiterTakesOverFromAnEndedHolder) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    std::atomic<bool> held{false};
    std::thread holder([&] {
        WaitForSingleObject(mutex, INFINITE);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });  // ends holding it
    while (!held) std::this_thread::yield();
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    holder.join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

}  // namespace
