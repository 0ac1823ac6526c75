/*
 * Counts the monitor's passes through the device tree's enumeration hook, which is installed for
 * the watcher's lifetime; each hook call raises a counter under the mutex, wakes waiters and hands
 * over a one-shot action that runs outside the lock.
 */
#include "passes.h"

#include <chrono>

#include "pexavo/platform/devices.h"

namespace testing_support {

namespace {
constexpr auto Deadline = std::chrono::seconds(20);
}

PassWatcher::PassWatcher() {
    platform::DeviceTree::instance().setEnumerationHook([this] { onEnumerate(); });
}

PassWatcher::~PassWatcher() {
    platform::DeviceTree::instance().setEnumerationHook(nullptr);
}

void PassWatcher::onEnumerate() {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        ++started_;
        action.swap(action_);
        changed_.notify_all();
    }
    if (action) action();
}

bool PassWatcher::waitFullPasses(int passes) {
    std::unique_lock lock(mutex_);
    // A pass counts as ended when the next one begins, and the +1 skips a pass that may already be
    // under way: with started_ at 4 and passes 1, the wait ends at 6.
    const std::uint64_t target = started_ + static_cast<std::uint64_t>(passes) + 1;
    return changed_.wait_for(lock, Deadline, [&] { return started_ >= target; });
}

void PassWatcher::atNextPass(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
}

std::uint64_t PassWatcher::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

}  // namespace testing_support
