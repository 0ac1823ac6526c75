// Threads that end without returning: by pthread_exit, or cancelled while
// they wait, inside the platform or inside an export. The process goes on,
// the thread's handle is signalled, and what the thread held serves the next
// taker as after a holder's death.
//
// Not among the concurrency tests: ThreadSanitizer loses sight of a thread
// cancelled inside a blocking call (it sees none of the locks that its unwind
// gives back) and knows no hand-over of a robust mutex from a thread that
// ended holding it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/win32.h"
#include "pexavo/sim/box.h"
#include "pexavowin.h"
#include "plugged.h"
#include "probes.h"
#include "wait.h"

using testing_support::deviceCount;
using testing_support::waitUntil;

namespace {

// 60 s at the tests' time scale: a wait that runs out is a handle never signalled.
constexpr DWORD HandleDeadline = 1200000;

enum class End { Return, Exit, Cancel };

struct Ending {
    End end;
    HANDLE mutex;
    std::atomic<pthread_t> self{};
    std::atomic<bool> holding{false};
};

// Takes the mutex and ends holding it.
DWORD WINAPI endHolding(LPVOID argument) {
    auto& ending = *static_cast<Ending*>(argument);
    if (WaitForSingleObject(ending.mutex, INFINITE) != WAIT_OBJECT_0) return 1;
    ending.self.store(pthread_self());
    ending.holding.store(true);
    if (ending.end == End::Exit) pthread_exit(nullptr);
    if (ending.end == End::Cancel)
        for (;;) pause();  // until cancelled
    return 0;
}

std::string endName(End end) {
    switch (end) {
    case End::Return:
        return "Return";
    case End::Exit:
        return "PthreadExit";
    case End::Cancel:
        break;
    }
    return "Cancel";
}

void PrintTo(End end, std::ostream* os) { *os << endName(end); }

class ThreadEnd : public ::testing::TestWithParam<End> {};

TEST_P(ThreadEnd, SignalsTheHandleAndAbandonsTheMutex) {
    Ending ending{GetParam(), CreateMutexA(nullptr, FALSE, nullptr)};
    ASSERT_NE(ending.mutex, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, endHolding, &ending, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(waitUntil([&] { return ending.holding.load(); }));
    if (ending.end == End::Cancel) {
        ASSERT_EQ(pthread_cancel(ending.self.load()), 0);
    }
    EXPECT_EQ(WaitForSingleObject(thread, HandleDeadline), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(ending.mutex, HandleDeadline), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(ending.mutex));
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(CloseHandle(ending.mutex));
}

INSTANTIATE_TEST_SUITE_P(Endings, ThreadEnd, ::testing::Values(End::Return, End::Exit, End::Cancel),
                         [](const ::testing::TestParamInfo<End>& param) { return endName(param.param); });

void* showNumber(void*) {
    WUGeneral_NumberDisplay(7, 1);
    return nullptr;
}

// A client's only way out of an exchange that never returns is to cancel its
// thread: the cancellation ends the thread, not the process, and the library
// goes on. The monitor takes the lock to drop the stuck box, and an exchange
// with the box that answers gets through.
TEST(CancelledExport, EndsItsThreadAndTheLibraryGoesOn) {
    auto stuck = std::make_shared<testing_support::StuckDevice>();
    const std::uint64_t stuck_id =
        platform::DeviceTree::instance().plug(testing_support::BoxGuid, testing_support::stubBoxPath("A"), stuck);
    ASSERT_EQ(WUInitDevice(), 0);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));

    pthread_t client;
    ASSERT_EQ(pthread_create(&client, nullptr, showNumber, nullptr), 0);
    ASSERT_TRUE(waitUntil([&] { return stuck->entered.load(); }));
    ASSERT_EQ(pthread_cancel(client), 0);
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    void* result = nullptr;
    ASSERT_EQ(pthread_timedjoin_np(client, &result, &deadline), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);

    platform::DeviceTree::instance().unplug(stuck_id);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    sim::Box::Options options;
    options.instance = "B";
    auto box = sim::Box::create(options);
    box->plug();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    std::uint8_t mcu_id[3], sn[11], fw[4], bl[4];
    EXPECT_EQ(WUGeneral_GetVersion(mcu_id, sn, fw, bl, 1), 0);
}

}  // namespace
