// Talking to a simulated box the way the wire does: vendor OUT and IN control
// transfers, either straight into the device or through a file handle opened
// on the device tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pexavo/platform/devices.h"
#include "wire.h"

namespace sim_support {

using wire::Bytes;

struct InResult {
    bool ok = false;
    std::uint32_t moved = 0;
    Bytes data;  // the bytes that came back (moved of them)
};

using wire::Block;
using wire::BootLoaderOps;
using wire::FirmwareOps;
using wire::Framed;

bool sendOut(platform::UsbDevice& device, std::uint8_t request, const Bytes& bytes, std::uint32_t* moved = nullptr);
InResult takeIn(platform::UsbDevice& device, std::uint8_t request, std::uint16_t length);

// One framed exchange: the OUT of `request`, then an IN of dataLength + 3.
// An OUT that fails gives ok false and no data.
InResult exchange(platform::UsbDevice& device, const Bytes& request, std::uint16_t dataLength);

// Block protocol, with `ops` BootLoaderOps or FirmwareOps.
bool blockCommand(platform::UsbDevice& device, std::uint8_t op, std::uint8_t sub, std::uint16_t first = 0,
                  std::uint16_t second = 0);
bool selectUnit(platform::UsbDevice& device, std::uint8_t ops, std::uint8_t unit);
// Program range of data.size() bytes at `start` (64-byte head, data from 64).
bool programRange(platform::UsbDevice& device, std::uint8_t ops, std::uint16_t start, const Bytes& data);
// Read-range command, then an IN of `count` bytes.
InResult readRange(platform::UsbDevice& device, std::uint8_t ops, std::uint16_t start, std::uint16_t count);
// Select unit, then read (the library's read sequence).
InResult readUnit(platform::UsbDevice& device, std::uint8_t ops, std::uint8_t unit, std::uint16_t start,
                  std::uint16_t count);
bool writeUnit(platform::UsbDevice& device, std::uint8_t ops, std::uint8_t unit, std::uint16_t start,
               const Bytes& data);
// Run application: 04 03 and the zero-length OUT.
bool runApplication(platform::UsbDevice& device);

// A device reached through CreateFileA on a path of the device tree, as the
// library reaches a box. Transfers fail once the attachment it opened is gone.
class TreeHandle : public platform::UsbDevice {
public:
    // Null when the path cannot be opened.
    static std::shared_ptr<TreeHandle> open(const std::string& path);
    ~TreeHandle() override;
    bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override;

private:
    void* file_ = nullptr;
    std::shared_ptr<platform::DeviceLink> link_;
};

}  // namespace sim_support
