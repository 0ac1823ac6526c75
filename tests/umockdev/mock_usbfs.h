// Boxes behind mocked usbfs nodes: a umockdev test bed holds the sysfs entry
// and the device node of each box, and an ioctl handler answers libusb's
// usbfs requests from the box itself. Runs only under umockdev-wrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pexavo/platform/devices.h"
#include "pexavo/sim/box.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace testing_support {

class MockUsbfs : public sim::Socket, public std::enable_shared_from_this<MockUsbfs> {
public:
    static std::shared_ptr<MockUsbfs> create();
    ~MockUsbfs() override;

    // False when the process does not run under umockdev-wrapper.
    bool mocked() const;

    // What the next box plugged on a port looks like on the bus.
    struct Port {
        std::string name = "1-1";                // sysfs name, the port path
        std::optional<std::string> serial = "BX00000001";
    };
    // The sim::Socket side: a box comes on the bus under the next free device
    // number of bus 1 at the port set by setPort.
    void setPort(Port port);
    std::uint64_t plug(const GUID& guid, const std::string& path, std::shared_ptr<platform::UsbDevice> device) override;
    void unplug(std::uint64_t id) override;
    void installDriver(const std::string&) override {}

    // The node of the device on the bus now (empty when none).
    std::string node() const;
    // Sets the mode bits of the node on the bus now.
    void setNodeMode(unsigned mode);
    // The next control transfers wait until releaseTransfers (0: none wait).
    void holdTransfers(bool hold);
    // Transfers waiting now.
    std::size_t heldTransfers() const;

    struct Node;

private:
    MockUsbfs();
    UMockdevTestbed* testbed_ = nullptr;
    mutable std::mutex mutex_;
    Port port_;
    unsigned next_address_ = 2;
    std::vector<std::shared_ptr<Node>> nodes_;  // every node made, live or gone
};

// Gives up the rights that let root open any file, so that mode bits count
// for this process as for any user.
void dropFileOverride();

}  // namespace testing_support
