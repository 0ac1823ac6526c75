#include "sim_protocol.h"

#include <algorithm>

#include "pexavo/platform/win32.h"

namespace sim_support {

namespace {

void setupPacket(std::uint8_t setup[8], std::uint8_t type, std::uint8_t request, std::size_t length) {
    setup[0] = type;
    setup[1] = request;
    setup[2] = setup[3] = setup[4] = setup[5] = 0;
    setup[6] = static_cast<std::uint8_t>(length & 0xFF);
    setup[7] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
}

}  // namespace

bool sendOut(platform::UsbDevice& device, std::uint8_t request, const Bytes& bytes, std::uint32_t* moved) {
    std::uint8_t setup[8];
    setupPacket(setup, 0x41, request, bytes.size());
    Bytes copy = bytes;
    std::uint32_t count = 0;
    const bool ok = device.controlTransfer(setup, copy.empty() ? nullptr : copy.data(),
                                           static_cast<std::uint32_t>(copy.size()), count);
    if (moved) *moved = count;
    return ok;
}

InResult takeIn(platform::UsbDevice& device, std::uint8_t request, std::uint16_t length) {
    std::uint8_t setup[8];
    setupPacket(setup, 0xC1, request, length);
    Bytes buffer(length, 0xEE);
    InResult result;
    result.ok = device.controlTransfer(setup, buffer.empty() ? nullptr : buffer.data(), length, result.moved);
    buffer.resize(std::min<std::size_t>(result.moved, buffer.size()));
    result.data = buffer;
    return result;
}

InResult exchange(platform::UsbDevice& device, const Bytes& request, std::uint16_t dataLength) {
    if (!sendOut(device, Framed, request)) return {};
    return takeIn(device, Framed, static_cast<std::uint16_t>(dataLength + 3));
}

bool blockCommand(platform::UsbDevice& device, std::uint8_t op, std::uint8_t sub, std::uint16_t first,
                  std::uint16_t second) {
    const Bytes command{op,
                        sub,
                        static_cast<std::uint8_t>(first >> 8),
                        static_cast<std::uint8_t>(first & 0xFF),
                        static_cast<std::uint8_t>(second >> 8),
                        static_cast<std::uint8_t>(second & 0xFF)};
    return sendOut(device, Block, command);
}

bool selectUnit(platform::UsbDevice& device, std::uint8_t ops, std::uint8_t unit) {
    return blockCommand(device, static_cast<std::uint8_t>(0x06 + ops), static_cast<std::uint8_t>(0x03 + ops), unit,
                        0);
}

bool programRange(platform::UsbDevice& device, std::uint8_t ops, std::uint16_t start, const Bytes& data) {
    const auto end = static_cast<std::uint16_t>(start + data.size() - 1);
    Bytes transfer(64 + data.size(), 0);
    transfer[0] = static_cast<std::uint8_t>(0x01 + ops);
    transfer[1] = static_cast<std::uint8_t>(0x00 + ops);
    transfer[2] = static_cast<std::uint8_t>(start >> 8);
    transfer[3] = static_cast<std::uint8_t>(start & 0xFF);
    transfer[4] = static_cast<std::uint8_t>(end >> 8);
    transfer[5] = static_cast<std::uint8_t>(end & 0xFF);
    for (std::size_t i = 0; i < data.size(); ++i) transfer[64 + i] = data[i];
    return sendOut(device, Block, transfer);
}

InResult readRange(platform::UsbDevice& device, std::uint8_t ops, std::uint16_t start, std::uint16_t count) {
    const auto end = static_cast<std::uint16_t>(start + count - 1);
    if (!blockCommand(device, static_cast<std::uint8_t>(0x03 + ops), static_cast<std::uint8_t>(0x00 + ops), start,
                      end))
        return {};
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
    return blockCommand(device, 0x04, 0x03) && sendOut(device, Block, {});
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
    moved = 0;
    return link_ && link_->controlTransfer(setup, data, length, moved);
}

}  // namespace sim_support
