// What the window services of two processes say to each other: one request
// and its answer per message of a sequenced-packet connection to the
// window's socket, "window-<handle in 8 hex digits>" in the session's folder
// of named objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform::wire {

constexpr std::uint32_t kMagic = 0x50585731;  // "PXW1"

enum Operation : std::uint32_t { OpVisible = 1, OpPost = 2, OpForeground = 3, OpTop = 4 };

// Results beside 0 (false) and 1 (true).
constexpr std::int32_t kQueueFull = -1;

struct Request {
    std::uint32_t magic;
    std::uint32_t operation;
    std::uint32_t id;
    std::uint32_t message;
    std::uint64_t wparam;
    std::int64_t lparam;
};

struct Answer {
    std::uint32_t magic;
    std::uint32_t operation;
    std::uint32_t id;
    std::int32_t result;
};

inline std::string socketName(std::uint32_t handle) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", handle);
    return std::string("window-") + hex;
}

}  // namespace platform::wire
