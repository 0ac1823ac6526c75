// The user-interface thread and the threads around it: timer ticks, worker
// threads with their synchronous calls and completion handlers, clicks and
// dialogs from other threads, and the end of the application while workers
// still wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pexavo/forms.h"
#include "pexavo/platform/runtime.h"

namespace {

using namespace std::chrono_literals;

constexpr auto Generous = std::chrono::seconds(20);

// Events in the order they happened, with the thread they happened on.
class Journal {
public:
    void add(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::thread::id threadOf(const std::string& event) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (events_[i] == event) return threads_[i];
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::thread::id> threads_;
};

class UiFixture : public ::testing::Test {
protected:
    void SetUp() override { platform::clearShownMessages(); }
    void TearDown() override { platform::setMessageHandler(nullptr); }
    std::unique_ptr<vcl::TApplication> app = std::make_unique<vcl::TApplication>();
    vcl::TForm* form = new vcl::TForm(app.get(), "Form");
    const std::thread::id ui = std::this_thread::get_id();
};

// ---- timers ----

TEST_F(UiFixture, TimerTicksRunOnTheUiThreadAndDoNotPileUp) {
    auto* timer = new vcl::TCnTimer(form, "CnTimerBoxCount");
    timer->Interval = 100;  // 5 ms at the tests' time scale
    std::atomic<int> ticks{0};
    std::atomic<bool> off_ui{false};
    timer->OnTimer = [&](vcl::TObject* sender) {
        if (sender != timer || std::this_thread::get_id() != ui) off_ui = true;
        ++ticks;
    };
    timer->SetEnabled(true);
    ASSERT_TRUE(app->RunUntil([&] { return ticks >= 3; }, Generous));

    // While the user-interface thread is busy for many intervals, one tick
    // waits; the others are passed over.
    const int before = ticks;
    std::this_thread::sleep_for(300ms);
    app->ProcessMessages();
    EXPECT_GE(ticks - before, 1);
    EXPECT_LE(ticks - before, 2);
    EXPECT_FALSE(off_ui);
}

TEST_F(UiFixture, DisablingATimerDropsItsWaitingTick) {
    auto* timer = new vcl::TCnTimer(form, "CnTimerDriverCheck");
    timer->Interval = 100;
    std::atomic<int> ticks{0};
    timer->OnTimer = [&](vcl::TObject*) { ++ticks; };
    timer->SetEnabled(true);
    std::this_thread::sleep_for(100ms);  // a tick is queued by now
    timer->SetEnabled(false);
    app->ProcessMessages();
    EXPECT_EQ(ticks, 0);
    EXPECT_FALSE(timer->Enabled());

    // A tick that disables its own timer is the last one (the watchers' pattern).
    timer->OnTimer = [&](vcl::TObject*) {
        ++ticks;
        timer->SetEnabled(false);
    };
    timer->SetEnabled(true);
    ASSERT_TRUE(app->RunUntil([&] { return ticks == 1; }, Generous));
    app->RunUntil([] { return false; }, 50ms);
    EXPECT_EQ(ticks, 1);
}

// ---- threads ----

class Worker : public vcl::TThread {
public:
    Worker(bool suspended, Journal& journal, bool fail = false)
        : vcl::TThread(suspended), journal_(journal), fail_(fail) {}
    ~Worker() override { journal_.add("destroyed"); }
    using vcl::TThread::Synchronize;

protected:
    void Execute() override {
        journal_.add("execute");
        Synchronize([this] { journal_.add("synchronized"); });
        if (fail_) throw vcl::Exception("worker failed");
        journal_.add("returned");
    }

private:
    Journal& journal_;
    bool fail_;
};

TEST_F(UiFixture, WorkerCompletesOnTheUiThreadThenFreesItself) {
    for (bool fail : {false, true}) {
        Journal journal;
        auto* worker = new Worker(true, journal, fail);
        worker->FreeOnTerminate = true;
        worker->OnTerminate = [&](vcl::TObject* sender) {
            journal.add(sender == worker ? "terminated" : "terminated by another");
        };
        app->RunUntil([] { return false; }, 20ms);
        EXPECT_TRUE(journal.events().empty()) << "a suspended thread waits for Start";
        worker->Start();
        ASSERT_TRUE(app->RunUntil([&] { return journal.events().size() == (fail ? 4u : 5u); }, Generous));

        // An exception out of the body ends the thread as a return would.
        std::vector<std::string> expected = {"execute", "synchronized", "returned", "terminated", "destroyed"};
        if (fail) expected.erase(expected.begin() + 2);
        EXPECT_EQ(journal.events(), expected);
        EXPECT_NE(journal.threadOf("execute"), ui);
        EXPECT_EQ(journal.threadOf("synchronized"), ui);
        EXPECT_EQ(journal.threadOf("terminated"), ui);
        EXPECT_EQ(journal.threadOf("destroyed"), journal.threadOf("execute"));
    }
}

TEST_F(UiFixture, WaitForOnTheUiThreadKeepsSynchronousCallsGoing) {
    Journal journal;
    // Created not suspended: it starts once its constructor is done.
    auto worker = std::make_unique<Worker>(false, journal);
    worker->OnTerminate = [&](vcl::TObject*) { journal.add("terminated"); };
    worker->WaitFor();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"execute", "synchronized", "returned", "terminated"}));
    worker.reset();
    EXPECT_EQ(journal.events().back(), "destroyed");
    EXPECT_EQ(journal.threadOf("destroyed"), ui);

    // Synchronize on the user-interface thread runs at once.
    bool ran = false;
    app->Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(UiFixture, SynchronizeRaisesTheCallsExceptionInTheWorker) {
    std::atomic<bool> caught{false};
    std::thread worker([&] {
        try {
            app->Synchronize([] { throw vcl::Exception("on the ui thread"); });
        } catch (const vcl::Exception& e) {
            caught = std::string(e.what()) == "on the ui thread";
        }
    });
    EXPECT_TRUE(app->RunUntil([&] { return caught.load(); }, Generous));
    worker.join();
}

class Waiter : public vcl::TThread {
public:
    explicit Waiter(Journal& journal) : vcl::TThread(true), journal_(journal) {}
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> ran{true};

protected:
    void Execute() override {
        waiting = true;
        ran = Synchronize([this] { journal_.add("ran"); });
        returned = true;
    }

private:
    Journal& journal_;
};

TEST_F(UiFixture, WorkersWaitingWhenTheApplicationEndsGoOnWithoutIt) {
    Journal journal;
    auto waiter = std::make_unique<Waiter>(journal);
    waiter->OnTerminate = [&](vcl::TObject*) { journal.add("terminated"); };
    waiter->Start();
    while (!waiter->waiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // most likely inside Synchronize by now; either way it must not hang
    app.reset();
    waiter->WaitFor();
    EXPECT_TRUE(waiter->returned);
    EXPECT_TRUE(journal.events().empty()) << "nothing runs for an application that has gone";
    EXPECT_FALSE(waiter->ran) << "a dropped call does not read as done";
    waiter.reset();

    // The next application object works as the first did.
    vcl::TApplication later;
    Journal second;
    auto* thread = new Worker(true, second);
    thread->FreeOnTerminate = true;
    thread->OnTerminate = [&](vcl::TObject*) { second.add("terminated"); };
    thread->Start();
    ASSERT_TRUE(later.RunUntil([&] { return second.events().size() == 5u; }, Generous));
}

// ---- clicks and dialogs from other threads ----

TEST_F(UiFixture, ClicksAndDialogsOfOtherThreadsRunOnTheUiThread) {
    auto* button = new vcl::TCnButton(form, "btn_update_fw");
    std::atomic<int> clicks{0};
    std::atomic<bool> off_ui{false};
    button->OnClick = [&](vcl::TObject*) {
        if (std::this_thread::get_id() != ui) off_ui = true;
        ++clicks;
    };
    std::atomic<std::thread::id> dialog_thread{};
    platform::setMessageHandler([&](const platform::ShownMessage&) { dialog_thread = std::this_thread::get_id(); });

    // A click counts only when the button is enabled as the user-interface thread takes it.
    button->SetEnabled(false);
    std::thread([&] { button->Click(); }).join();
    app->ProcessMessages();
    EXPECT_EQ(clicks, 0);

    button->SetEnabled(true);
    std::atomic<int> answer{-1};
    std::thread user([&] {
        button->Click();
        answer = vcl::MessageDlgPos("Box Get new version Info failed", vcl::TMsgDlgType::mtError, vcl::mbOK, 0, 30, 80);
    });
    ASSERT_TRUE(app->RunUntil([&] { return answer != -1; }, Generous));
    user.join();
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(off_ui);
    EXPECT_EQ(answer, vcl::mrOk);
    EXPECT_EQ(dialog_thread.load(), ui);
    auto shown = platform::shownMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Error");
    EXPECT_EQ(shown[0].x, 30);
    EXPECT_EQ(shown[0].y, 80);
}

}  // namespace
