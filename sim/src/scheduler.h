// The simulator's one timer thread: boxes leave the bus and come back on it.
// Started on first use, stopped and joined when the process ends; events still
// waiting then are dropped. Actions run on the timer thread without any lock
// of the scheduler held, so they may schedule again and call into the device
// tree.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace sim {

class Scheduler {
public:
    static Scheduler& instance();
    ~Scheduler();

    void after(std::chrono::microseconds delay, std::function<void()> action);

private:
    Scheduler() = default;
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
    std::thread thread_;
    bool stopping_ = false;
};

}  // namespace sim
