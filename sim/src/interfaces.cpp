// The simulated bus: where the simulated boxes meet the platform's device tree.
#include <memory>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/sim/boot.h"
#include "pexavo/sim/box.h"

namespace sim {

const GUID BoxInterfaceGuid = platform::BoxInterfaceGuid;
const GUID KernelDriverInterfaceGuid = platform::KernelDriverInterfaceGuid;
const GUID WinUsbDriverSetupClass = platform::WinUsbDriverSetupClass;

namespace {

// Whatever sits behind a path that is not a box: it answers nothing.
class DeadInterface final : public platform::UsbDevice {
public:
    bool controlTransfer(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t& moved) override {
        moved = 0;
        return false;
    }
};

// Simulated boxes plug and unplug themselves as their cables and restarts
// say, so an enumeration has nothing to look for; starting the bus plugs the
// boxes that PEXAVO_SIM_BOXES describes.
class SimulatedBus final : public platform::UsbBus {
public:
    const char* name() const override { return "sim"; }
    bool start() override {
        try {
            bootFromEnvironment();
        } catch (const std::exception& e) {
            platform::failLibraryStart("pexavosim", e.what());
        }
        return true;
    }
    // The boxes stay where they are, as cables do.
    void stop() override {}
    void enumerate(platform::DeviceTree&) override {}
};

__attribute__((constructor)) void offerBus() { platform::offerSimulatedBus(std::make_shared<SimulatedBus>()); }

// The default socket: the platform's device tree.
class TreeSocket final : public Socket {
public:
    std::uint64_t plug(const GUID& guid, const std::string& path, std::shared_ptr<platform::UsbDevice> device) override {
        return platform::DeviceTree::instance().plug(guid, path, std::move(device));
    }
    void unplug(std::uint64_t id) override { platform::DeviceTree::instance().unplug(id); }
    void installDriver(const std::string& instance) override {
        platform::DeviceTree::instance().registerClassDevice(WinUsbDriverSetupClass, instance);
    }
};

}  // namespace

Socket::~Socket() = default;

Socket& treeSocket() {
    static TreeSocket* const socket = new TreeSocket;
    return *socket;
}

std::string guidText(const GUID& guid) { return platform::guidText(guid); }

std::string boxPath(const std::string& instance) {
    return platform::interfacePath(platform::BoxVendorId, platform::BoxProductId, instance, BoxInterfaceGuid);
}

std::string kernelDriverPath(const std::string& instance) {
    return platform::interfacePath(platform::BoxVendorId, platform::BoxProductId, instance,
                                   KernelDriverInterfaceGuid);
}

std::uint64_t plugRawInterface(const std::string& path, const GUID& guid) {
    return platform::DeviceTree::instance().plug(guid, path, std::make_shared<DeadInterface>());
}

}  // namespace sim
