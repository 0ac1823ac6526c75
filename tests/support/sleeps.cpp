/*
 * Records every wait the platform reports through its sleep observer, with its thread, in a State
 * that the observer lambda holds by shared_ptr, so the State outlives the trace for a wait still
 * in progress. A test's action runs on the sleeping thread, outside the lock, and receives that
 * thread's waits so far.
 */
#include "sleeps.h"

#include <algorithm>

#include "pexavo/platform/runtime.h"

namespace testing_support {

struct SleepTrace::State {
    mutable std::mutex mutex;
    std::vector<Wait> waits;
    std::function<void(const std::vector<std::uint32_t>&)> action;

    std::vector<std::uint32_t> of(std::thread::id thread) const {
        std::lock_guard lock(mutex);
        std::vector<std::uint32_t> lengths;
        for (const auto& wait : waits)
            if (wait.thread == thread) lengths.push_back(wait.milliseconds);
        return lengths;
    }

    void onSleep(std::uint32_t milliseconds) {
        std::function<void(const std::vector<std::uint32_t>&)> run;
        {
            std::lock_guard lock(mutex);
            waits.push_back({std::this_thread::get_id(), milliseconds});
            // The action is copied under the lock and run after it is released, because of locks
            // the same non-recursive mutex and the action may call back into the trace.
            run = action;
        }
        if (run) run(of(std::this_thread::get_id()));
    }
};

SleepTrace::SleepTrace() : state_(std::make_shared<State>()) {
    platform::setSleepObserver([state = state_](std::uint32_t milliseconds) { state->onSleep(milliseconds); });
}

SleepTrace::~SleepTrace() { platform::setSleepObserver(nullptr); }

std::vector<SleepTrace::Wait> SleepTrace::waits() const {
    std::lock_guard lock(state_->mutex);
    return state_->waits;
}

std::vector<std::uint32_t> SleepTrace::of(std::thread::id thread) const { return state_->of(thread); }

std::vector<std::uint32_t> SleepTrace::ofThreadStartingWith(std::uint32_t milliseconds) const {
    std::thread::id thread;
    {
        std::lock_guard lock(state_->mutex);
        const auto& waits = state_->waits;
        const auto first = std::find_if(waits.begin(), waits.end(),
                                        [&](const Wait& wait) { return wait.milliseconds == milliseconds; });
        // If no wait of that length has happened yet, the result is empty.
        if (first == waits.end()) return {};
        thread = first->thread;
    }
    // The thread is found under the lock, but its waits are gathered after the scope ends, because
    // of takes the mutex itself.
    return of(thread);
}

void SleepTrace::setAction(std::function<void(const std::vector<std::uint32_t>&)> action) {
    std::lock_guard lock(state_->mutex);
    state_->action = std::move(action);
}

}  // namespace testing_support
