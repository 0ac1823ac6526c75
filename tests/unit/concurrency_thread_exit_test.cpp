// Threads of the platform that end by pthread_exit while other threads wait
// for their handles: every wait ends, and closing the handles reaps the
// threads. The cases where a thread is cancelled, or ends holding a mutex,
// are in thread_ends_test (ThreadSanitizer cannot follow those).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pexavo/platform/win32.h"

namespace {

// 60 s at the tests' time scale: a wait that runs out is a handle never signalled.
constexpr DWORD HandleDeadline = 1200000;
constexpr int Threads = 8;

std::atomic<int> ended{0};

DWORD WINAPI exitAfterWork(LPVOID argument) {
    const auto rounds = reinterpret_cast<std::uintptr_t>(argument);
    for (std::uintptr_t i = 0; i < rounds; ++i) std::this_thread::yield();
    ended.fetch_add(1);
    pthread_exit(nullptr);
}

TEST(ThreadsEndingByPthreadExit, SignalEveryWaiter) {
    std::vector<HANDLE> handles;
    for (std::uintptr_t i = 0; i < Threads; ++i) {
        handles.push_back(CreateThread(nullptr, 0, exitAfterWork, reinterpret_cast<LPVOID>(i * 50), 0, nullptr));
        ASSERT_NE(handles.back(), nullptr);
    }
    // Two waiters on each handle, on threads of their own.
    std::atomic<int> signalled{0};
    std::vector<std::thread> waiters;
    for (HANDLE handle : handles)
        for (int w = 0; w < 2; ++w)
            waiters.emplace_back([handle, &signalled] {
                if (WaitForSingleObject(handle, HandleDeadline) == WAIT_OBJECT_0) signalled.fetch_add(1);
            });
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(signalled.load(), 2 * Threads);
    EXPECT_EQ(ended.load(), Threads);
    for (HANDLE handle : handles) EXPECT_TRUE(CloseHandle(handle));
}

}  // namespace
