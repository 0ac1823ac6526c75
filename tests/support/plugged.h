// Device interfaces for tests that need a box on the bus but none of its
// protocol: a stub device that takes every transfer.
#pragma once

#include <memory>
#include <string>

#include "pexavo/platform/devices.h"
#include "pexavo/sim/box.h"

namespace testing_support {

// The box's interface class and path, as the simulated boxes use them.
inline const GUID& BoxGuid = sim::BoxInterfaceGuid;

inline std::string stubBoxPath(const std::string& instance) { return sim::boxPath(instance); }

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
