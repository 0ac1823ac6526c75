// The waits the system makes, read through the platform's time layer: every
// Sleep (and every other scaled wait of sleepScaled) in the order made, with
// its unscaled length and its thread. A test may also act on the sleeping
// thread right before a wait, to put a fault at a known step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

class SleepTrace {
public:
    struct Wait {
        std::thread::id thread;
        std::uint32_t milliseconds = 0;
    };

    SleepTrace();
    ~SleepTrace();
    SleepTrace(const SleepTrace&) = delete;
    SleepTrace& operator=(const SleepTrace&) = delete;

    std::vector<Wait> waits() const;
    // The waits of one thread, in order.
    std::vector<std::uint32_t> of(std::thread::id thread) const;
    // The waits of the thread that made the first wait of `milliseconds`.
    std::vector<std::uint32_t> ofThreadStartingWith(std::uint32_t milliseconds) const;

    // Runs `action` on the sleeping thread before each wait from now on, with
    // the waits of that thread so far (this one last).
    void setAction(std::function<void(const std::vector<std::uint32_t>& thread_waits)> action);

private:
    // Shared with the observer, so a wait that began before the trace ends
    // still finds it.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace testing_support
