// The platform mutex under contention: one owner at a time, however often
// each thread takes it again inside its hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pexavo/platform/runtime.h"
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

// A thread that takes the mutex again the moment it lets go, holding it
// nearly all the time, does not keep it from the others: waiters without a
// time-out all get their turns, and a timed waiter gets the mutex within its
// time. Whoever finds the mutex free takes it, so a waiter's turn depends on
// when the system runs it: the timed waits run at real time, which leaves a
// loaded machine room.
TEST(PlatformMutexContention, AThreadThatKeepsTakingItStillLetsWaitersIn) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<bool> holding{false};
    std::thread hammer([&] {
        while (!stop) {
            WaitForSingleObject(mutex, INFINITE);
            holding = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (std::chrono::steady_clock::now() < until) {
            }
            ReleaseMutex(mutex);
        }
    });
    while (!holding) std::this_thread::yield();

    constexpr int Waiters = 3, Turns = 20;
    std::atomic<int> turns{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < Waiters; ++w)
        waiters.emplace_back([&] {
            for (int i = 0; i < Turns; ++i) {
                WaitForSingleObject(mutex, INFINITE);
                ++turns;
                ReleaseMutex(mutex);
            }
        });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (turns < Waiters * Turns && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(turns.load(), Waiters * Turns) << "waiters were kept out";
    for (auto& waiter : waiters) waiter.join();

    platform::setTimeScale(1);
    int timed_turns = 0;
    for (int i = 0; i < 10; ++i) {
        if (WaitForSingleObject(mutex, 4000) != WAIT_OBJECT_0) continue;
        ++timed_turns;
        ReleaseMutex(mutex);
    }
    EXPECT_EQ(timed_turns, 10) << "a timed wait ran out while the mutex went round";
    stop = true;
    hammer.join();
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
