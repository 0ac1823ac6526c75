/*
 * Polls the condition every millisecond on the steady clock: true once it holds, false once the
 * deadline passes first.
 */
#include "wait.h"

#include <thread>

namespace testing_support {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testing_support
