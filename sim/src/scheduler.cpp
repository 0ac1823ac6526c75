/*
 * Runs delayed actions on one thread started by the first call to after. Each action is filed in a
 * multimap ordered by due time, and the thread is woken; it sleeps until the earliest due time,
 * takes that action out and runs it with the mutex released. Destruction sets the stop flag, joins
 * the thread and drops whatever is still queued.
 */
#include "scheduler.h"

#include <utility>

namespace sim {

Scheduler& Scheduler::instance() {
    static Scheduler scheduler;
    return scheduler;
}

Scheduler::~Scheduler() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

void Scheduler::after(std::chrono::microseconds delay, std::function<void()> action) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        queue_.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void Scheduler::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = queue_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // A newly queued, earlier action or the stop flag also ends this wait, so the loop
            // reads the queue head again instead of assuming the deadline has passed.
            wake_.wait_until(lock, due);
            continue;
        }
        auto action = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        lock.unlock();
        action();
        // Whatever the action held (a box, say) goes before the lock is taken again.
        action = nullptr;
        lock.lock();
    }
}

}  // namespace sim
