// Waiting for a condition that the monitor thread or a simulated box brings
// about, with a deadline generous enough for sanitizer builds.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace testing_support
