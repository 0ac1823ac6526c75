// Watches the monitor's passes through the platform's enumeration hook, so a
// test can wait for whole passes or act at the start of one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace testing_support {

class PassWatcher {
public:
    PassWatcher();
    ~PassWatcher();

    // Waits until `passes` passes have begun and ended since the call.
    bool waitFullPasses(int passes = 1);
    // Runs `action` once, at the start of the next pass, before it enumerates.
    void atNextPass(std::function<void()> action);
    std::uint64_t started() const;

private:
    void onEnumerate();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t started_ = 0;
    std::function<void()> action_;
};

}  // namespace testing_support
