// The class library's own pieces shared by its source files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pexavo/forms.h"
#include "presenter.h"

namespace vcl {

namespace detail {

// The user-interface thread's queue of work. Timers, threads and windows hold
// it shared, so that work they hand in after the application object is gone
// is refused instead of reaching freed memory. Handing in work wakes Qt's
// event loop on the user-interface thread, which drains the queue.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    using Clock = std::chrono::steady_clock;

    void bindUiThread() { ui_.store(std::this_thread::get_id()); }
    bool onUiThread() const { return ui_.load() == std::this_thread::get_id(); }

    // Queues work without waiting; false when the application has closed.
    bool post(std::function<void()> work);
    // Queues work and waits until the user-interface thread has run it; an
    // exception it raised is raised here. False when it was not run: the
    // application closed before.
    bool send(const std::function<void()>& work);
    // Runs the next queued work, waiting for some until `until` (no limit
    // when empty); false when nothing ran. With `stop_on_terminate`, the wait
    // also ends, without running anything, once the loop is terminated.
    bool runNext(std::optional<Clock::time_point> until, bool stop_on_terminate);
    // Runs the work queued now, without waiting; inside Run() it stops once
    // the loop is terminated, and inside runLoopUntil() once its condition holds.
    void drain();
    // Run() is on the stack (user-interface thread only).
    int run_level = 0;

    void terminate();
    bool terminated() const;
    // The application is going away: queued work is dropped, callers waiting
    // in send() return, and nothing is queued any more.
    void close();
    bool closed() const;

    // Shows an exception that escaped queued work (the application's
    // ShowException); set and cleared on the user-interface thread.
    void setErrorHandler(std::function<void(const std::exception&)> handler);

private:
    struct Call {
        bool done = false;
        bool dropped = false;
        std::exception_ptr error;
    };
    struct Item {
        std::function<void()> work;
        std::shared_ptr<Call> call;
    };
    void execute(Item& item);
    bool runReady(bool stop_on_terminate);
    // Runs the front item, if any, with `lock` held on entry and released for the work.
    bool runFront(std::unique_lock<std::mutex>& lock, bool stop_on_terminate);
    // Asks Qt's event loop to drain; coalesced while one request is on its way.
    void wake();
    std::atomic<bool> wake_pending_{false};

    std::atomic<std::thread::id> ui_{std::this_thread::get_id()};
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable called_;
    std::deque<Item> queue_;
    bool terminated_ = false;
    bool closed_ = false;
    std::function<void(const std::exception&)> on_error_;
};

// Runs the loop (Qt's events and the queued work) on the user-interface
// thread until `done` holds, checked between messages and every 2 ms, or
// `deadline` passes; true when `done` held.
bool runLoopUntil(Dispatcher& dispatcher, const std::function<bool()>& done,
                  std::optional<Dispatcher::Clock::time_point> deadline = std::nullopt);

// One line to standard output, flushed, never interleaved with another.
void printLine(const std::string& line);
// A caption as shown in a line: in double quotes, control characters escaped.
std::string quoted(const std::string& text);

}  // namespace detail

struct Internals {
    static std::shared_ptr<detail::Dispatcher> dispatcher(const TApplication* application);
    // The dispatcher of the form's application, else of the program's application.
    static std::shared_ptr<detail::Dispatcher> dispatcherOf(const TForm* form);
    static TApplication* applicationOf(const TForm* form);
    static void adoptControl(TForm* form, TControl* control);
    // Tells the presenters of a control whose design is set up, and of one
    // that goes; called by each class's own constructor and by the destructors.
    static void present(TControl* control, detail::ControlKind kind);
    static void unpresent(TControl* control);
    static void releaseControl(TForm* form, TControl* control);
    static void addForm(TApplication* application, TForm* form);
    static void removeForm(TApplication* application, TForm* form);
    static void detachForm(TForm* form);
    // The system command restore: the form is shown again.
    static void restoreForm(TForm* form);
    static bool isMainForm(const TApplication* application, const TForm* form);
};

}  // namespace vcl
