#include <cstdio>
#include <memory>

#include "pexavo/platform/devices.h"
#include "pexavo/sim/box.h"

namespace sim {

const GUID BoxInterfaceGuid = {0x423980E8, 0xE1C8, 0x407C, {0x8D, 0x5E, 0xAA, 0xA9, 0xBF, 0xF3, 0x90, 0xE3}};
const GUID KernelDriverInterfaceGuid = {0x6B1F3A52, 0x0C94, 0x4E7D, {0x9A, 0x38, 0x5D, 0x2E, 0x71, 0xC4, 0xB0, 0xA9}};
const GUID WinUsbDriverSetupClass = {0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};

namespace {

const char* const DeviceField = "vid_04d8&pid_ed1e";

std::string interfacePath(const std::string& instance, const GUID& guid) {
    return std::string("\\\\?\\usb#") + DeviceField + "#" + instance + "#" + guidText(guid);
}

// Whatever sits behind a path that is not a box: it answers nothing.
class DeadInterface final : public platform::UsbDevice {
public:
    bool controlTransfer(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t& moved) override {
        moved = 0;
        return false;
    }
};

}  // namespace

std::string guidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string boxPath(const std::string& instance) { return interfacePath(instance, BoxInterfaceGuid); }

std::string kernelDriverPath(const std::string& instance) {
    return interfacePath(instance, KernelDriverInterfaceGuid);
}

std::uint64_t plugRawInterface(const std::string& path, const GUID& guid) {
    return platform::DeviceTree::instance().plug(guid, path, std::make_shared<DeadInterface>());
}

}  // namespace sim
