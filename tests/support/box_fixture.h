// A test with scripted boxes on the bus, listed by the library's monitor
// before the test body runs. Header only: it calls the library, which the
// support library does not link.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pexavowin.h"
#include "probes.h"
#include "scripted_device.h"
#include "wait.h"
#include "wire.h"

namespace testing_support {

// Bytes `head` followed by zeros up to `length`, then `tail`: an OUT data
// stage with its zero fill spelt out.
inline std::vector<std::uint8_t> padded(std::vector<std::uint8_t> head, std::size_t length,
                                        const std::vector<std::uint8_t>& tail = {}) {
    head.resize(length, 0);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// 0, 1, 2, ... as bytes.
inline std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

inline std::array<std::uint8_t, 8> setupOf(std::uint8_t type, std::uint8_t request, std::uint16_t length) {
    return wire::encodeSetup(type, request, length);
}

template <class Base = ::testing::Test>
class BoxFixture : public Base {
protected:
    void SetUp() override { plugBoxes(1); }

    void TearDown() override {
        platform::DeviceTree::instance().unplugAll();
        EXPECT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    }

    // Plugs `n` scripted boxes and waits until the library lists them all.
    void plugBoxes(int n) {
        for (int i = 0; i < n; ++i) boxes_.push_back(plugScriptedBox("BOX" + std::to_string(boxes_.size())));
        ASSERT_EQ(WUInitDevice(), 0);
        const auto expected = static_cast<int32_t>(boxes_.size());
        ASSERT_TRUE(waitUntil([&] { return deviceCount() == expected; }));
        for (auto& box : boxes_) box.device->forget();
    }

    ScriptedDevice& box(std::size_t i = 0) { return *boxes_.at(i).device; }
    std::vector<Transfer> sent(std::size_t i = 0) { return box(i).transfers(); }

    std::vector<ScriptedBox> boxes_;
};

}  // namespace testing_support
