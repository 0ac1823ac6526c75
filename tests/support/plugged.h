// Device interfaces for tests that need a box on the bus but none of its
// protocol: a stub device that takes every transfer.
#pragma once

#include <memory>
#include <string>

#include "pexavo/platform/devices.h"

namespace testing_support {

inline const GUID BoxGuid = {0x423980E8, 0xE1C8, 0x407C, {0x8D, 0x5E, 0xAA, 0xA9, 0xBF, 0xF3, 0x90, 0xE3}};

inline std::string stubBoxPath(const std::string& instance) {
    return "\\\\?\\usb#vid_04d8&pid_ed1e#" + instance + "#{423980e8-e1c8-407c-8d5e-aaa9bff390e3}";
}

class StubDevice : public platform::UsbDevice {
public:
    bool controlTransfer(const std::uint8_t*, std::uint8_t*, std::uint32_t length, std::uint32_t& moved) override {
        moved = length;
        return true;
    }
};

inline std::uint64_t plugStub(const std::string& path) {
    return platform::DeviceTree::instance().plug(BoxGuid, path, std::make_shared<StubDevice>());
}

}  // namespace testing_support
