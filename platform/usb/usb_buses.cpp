// The one place where a process's USB buses are chosen and started.
//
// The simulated bus is used when the simulator is in the process (it offers
// its bus when it is loaded), the real bus (usbfs) otherwise. PEXAVO_USB_BUS
// ("sim" or "usbfs") overrides the choice, e.g. for a process that hosts a
// simulated box behind a mocked usbfs node. The choice is made, and the buses
// started, at the first enumeration rather than at load, so that nothing runs
// before a program asks for devices.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pexavo/platform/devices.h"
#include "usbfs.h"

namespace platform {
namespace {

struct Buses {
    std::mutex mutex;
    std::shared_ptr<UsbBus> simulated;          // offered by the simulator
    std::vector<std::shared_ptr<UsbBus>> started;
    bool running = false;
};

Buses& buses() {
    static Buses* const instance = new Buses;
    return *instance;
}

std::vector<std::shared_ptr<UsbBus>> choose(Buses& b) {
    const char* asked = std::getenv("PEXAVO_USB_BUS");
    if (asked != nullptr && *asked != '\0') {
        if (std::strcmp(asked, "usbfs") == 0) return {makeUsbfsBus()};
        if (std::strcmp(asked, "sim") == 0) {
            if (b.simulated) return {b.simulated};
            std::fprintf(stderr, "PEXAVO_USB_BUS=sim, but the simulator is not loaded: no USB bus is used\n");
            return {};
        }
        std::fprintf(stderr, "PEXAVO_USB_BUS is \"sim\" or \"usbfs\", not \"%s\": no USB bus is used\n", asked);
        return {};
    }
    if (b.simulated) return {b.simulated};
    return {makeUsbfsBus()};
}

std::vector<std::shared_ptr<UsbBus>> startedBuses() {
    startUsbBuses();
    Buses& b = buses();
    std::lock_guard lock(b.mutex);
    return b.started;
}

}  // namespace

void offerSimulatedBus(std::shared_ptr<UsbBus> bus) {
    Buses& b = buses();
    std::lock_guard lock(b.mutex);
    b.simulated = std::move(bus);
}

bool startUsbBuses() {
    Buses& b = buses();
    std::lock_guard lock(b.mutex);
    if (b.running) return !b.started.empty();
    b.running = true;
    for (auto& bus : choose(b))
        if (bus->start()) b.started.push_back(bus);
    return !b.started.empty();
}

void stopUsbBuses() {
    std::vector<std::shared_ptr<UsbBus>> stopping;
    {
        Buses& b = buses();
        std::lock_guard lock(b.mutex);
        stopping.swap(b.started);
        b.running = false;
    }
    for (auto& bus : stopping) bus->stop();
}

std::vector<std::string> startedUsbBuses() {
    Buses& b = buses();
    std::lock_guard lock(b.mutex);
    std::vector<std::string> names;
    for (auto& bus : b.started) names.emplace_back(bus->name());
    return names;
}

void enumerateUsbBuses() {
    for (auto& bus : startedBuses()) bus->enumerate(DeviceTree::instance());
}

std::vector<std::string> usbBusClassDevices(const GUID& setup_class) {
    std::vector<std::string> instances;
    for (auto& bus : startedBuses())
        for (auto& instance : bus->classDevices(setup_class)) instances.push_back(std::move(instance));
    return instances;
}

}  // namespace platform
