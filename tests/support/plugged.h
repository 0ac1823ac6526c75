// Device interfaces for tests that need a box on the bus but none of its
// protocol: a stub device that takes every transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pexavo/platform/devices.h"
#include "pexavo/sim/box.h"

namespace testing_support {

// The box's interface class and path, as the simulated boxes use them.
inline const GUID& BoxGuid = sim::BoxInterfaceGuid;

inline std::string stubBoxPath(const std::string& instance) { return sim::boxPath(instance); }

class StubDevice : public platform::UsbDevice {
public:
    // Another process holds the device: its device file cannot be opened.
    std::atomic<bool> held{false};
    bool open() override {
        if (!held) return true;
        SetLastError(ERROR_BUSY);
        return false;
    }
    bool controlTransfer(const std::uint8_t*, std::uint8_t*, std::uint32_t length, std::uint32_t& moved) override {
        moved = length;
        return true;
    }
};

// A box whose transfers never come back, as with WinUSB's missing time-out.
class StuckDevice : public platform::UsbDevice {
public:
    bool controlTransfer(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t&) override {
        entered.store(true);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::atomic<bool> entered{false};
};

inline std::uint64_t plugStub(const std::string& path, std::shared_ptr<StubDevice> device = std::make_shared<StubDevice>()) {
    return platform::DeviceTree::instance().plug(BoxGuid, path, std::move(device));
}

}  // namespace testing_support
