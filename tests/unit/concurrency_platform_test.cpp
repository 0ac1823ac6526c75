// The platform mutex under contention: one owner at a time, however often
// each thread takes it again inside its hold.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pexavo/platform/win32.h"

namespace {

TEST(PlatformMutexContention, OneOwnerAtATimeThroughNestedTakes) {
    constexpr int Threads = 6;
    constexpr int Rounds = 3000;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0;  // guarded by the mutex alone
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                WaitForSingleObject(mutex, INFINITE);
                if (inside.fetch_add(1) != 0) ++overlaps;
                WaitForSingleObject(mutex, INFINITE);
                ++counter;
                ReleaseMutex(mutex);
                inside.fetch_sub(1);
                ReleaseMutex(mutex);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(Threads) * Rounds);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "every hold was let go";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

}  // namespace
