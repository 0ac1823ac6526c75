/*
 * Drives a box through vendor control transfers the way the library would. sendOut and takeIn each
 * build the setup packet and make one transfer. The framed and block helpers chain these into
 * command sequences, and each later step runs only if the one before succeeded. TreeHandle instead
 * opens the box's device-tree path and passes its transfers to the platform's link for that file.
 */
#include "sim_protocol.h"

#include <algorithm>

#include "pexavo/platform/win32.h"

namespace sim_support {

bool sendOut(platform::UsbDevice& device, std::uint8_t request, const Bytes& bytes, std::uint32_t* moved) {
    const auto setup = wire::encodeSetup(wire::VendorOut, request, bytes.size());
    // The transfer takes a mutable buffer, so the const bytes are copied; an empty payload passes
    // null with length 0.
    Bytes copy = bytes;
    std::uint32_t count = 0;
    const bool ok = device.controlTransfer(setup.data(), copy.empty() ? nullptr : copy.data(),
                                           static_cast<std::uint32_t>(copy.size()), count);
    if (moved) *moved = count;
    return ok;
}

InResult takeIn(platform::UsbDevice& device, std::uint8_t request, std::uint16_t length) {
    const auto setup = wire::encodeSetup(wire::VendorIn, request, length);
    Bytes buffer(length, 0xEE);
    InResult result;
    result.ok = device.controlTransfer(setup.data(), buffer.empty() ? nullptr : buffer.data(), length, result.moved);
    // Cutting to the moved count leaves only the bytes reported moved; the min keeps a larger
    // report from growing the buffer.
    buffer.resize(std::min<std::size_t>(result.moved, buffer.size()));
    result.data = buffer;
    return result;
}

InResult exchange(platform::UsbDevice& device, const Bytes& request, std::uint16_t dataLength) {
    if (!sendOut(device, Framed, request)) return {};
    // The IN asks for three bytes beyond the data, for the two echoes and the status: dataLength 4
    // asks for 7.
    return takeIn(device, Framed, static_cast<std::uint16_t>(dataLength + 3));
}

bool blockCommand(platform::UsbDevice& device, std::uint8_t op, std::uint8_t sub, std::uint16_t first,
                  std::uint16_t second) {
    return sendOut(device, Block, wire::encodeBlockCommand(op, sub, first, second));
}

bool selectUnit(platform::UsbDevice& device, std::uint8_t ops, std::uint8_t unit) {
    return sendOut(device, Block, wire::encodeBlockCommand(wire::SelectUnit, ops, unit));
}

bool programRange(platform::UsbDevice& device, std::uint8_t ops, std::uint16_t start, const Bytes& data) {
    // end is the last address, inclusive: start 0x100 with 64 bytes gives 0x13F.
    const auto end = static_cast<std::uint16_t>(start + data.size() - 1);
    return sendOut(device, Block, wire::encodeProgramCommand(ops, start, end, data));
}

InResult readRange(platform::UsbDevice& device, std::uint8_t ops, std::uint16_t start, std::uint16_t count) {
    const auto end = static_cast<std::uint16_t>(start + count - 1);
    // A failed command skips the IN and returns the default result, with ok false and no data.
    if (!sendOut(device, Block, wire::encodeBlockCommand(wire::ReadRange, ops, start, end))) return {};
    return takeIn(device, Block, count);
}

InResult readUnit(platform::UsbDevice& device, std::uint8_t ops, std::uint8_t unit, std::uint16_t start,
                  std::uint16_t count) {
    if (!selectUnit(device, ops, unit)) return {};
    return readRange(device, ops, start, count);
}

bool writeUnit(platform::UsbDevice& device, std::uint8_t ops, std::uint8_t unit, std::uint16_t start,
               const Bytes& data) {
    return selectUnit(device, ops, unit) && programRange(device, ops, start, data);
}

bool runApplication(platform::UsbDevice& device) {
    // The zero-length OUT on the block request is sent only after the run command succeeds.
    return sendOut(device, Block, wire::encodeBlockCommand(wire::RunApplication, BootLoaderOps)) &&
           sendOut(device, Block, {});
}

std::shared_ptr<TreeHandle> TreeHandle::open(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    auto handle = std::shared_ptr<TreeHandle>(new TreeHandle);
    handle->file_ = file;
    handle->link_ = platform::DeviceLink::ofFile(file);
    return handle;
}

TreeHandle::~TreeHandle() {
    if (file_) CloseHandle(file_);
}

bool TreeHandle::controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t& moved) {
    // Cleared first, so moved reads zero when there is no link.
    moved = 0;
    return link_ && link_->controlTransfer(setup, data, length, moved);
}

}  // namespace sim_support
