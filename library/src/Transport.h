// Device selection, control transfers and the framed command protocol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DeviceList.h"

namespace pexavo {

enum ResultCode : std::int32_t {
    ResultOk = 0,
    ResultBadIndex = 1,
    ResultSendFailed = 2,
    ResultReceiveFailed = 3,
    ResultEchoMismatch = 4,
    ResultDeviceStatus = 5,
    ResultBadArgument = 32,
};

constexpr std::size_t CommandPacketSize = 576;
constexpr std::size_t ReplyPacketSize = 516;
// Family, command echo and status stand before the data of every reply.
constexpr std::size_t ReplyHeaderSize = 3;
constexpr std::size_t MaxReplyData = ReplyPacketSize - ReplyHeaderSize;
// Bulk data of the programming families start here; the bytes before are head.
constexpr std::size_t CommandHeadSize = 64;

// bmRequestType of the vendor requests to the interface, and the two requests.
constexpr std::uint8_t RequestTypeOut = 0x41;
constexpr std::uint8_t RequestTypeIn = 0xC1;
constexpr std::uint8_t RequestFramed = 0x00;
constexpr std::uint8_t RequestBlock = 0x01;

struct CommandPacket {
    std::uint8_t buffer[CommandPacketSize];
    std::uint16_t payload_length;
};

struct ReplyPacket {
    std::uint8_t buffer[ReplyPacketSize];
    std::uint16_t expected_length;
};

extern DeviceNode selected_copy;

// A setup packet with wValue and wIndex 0.
_WINUSB_SETUP_PACKET MakeSetup(std::uint8_t request_type, std::uint8_t request, std::uint16_t length);

// 0 when the box is selected, non-zero for a bad index.
int SelectDevice(std::uint16_t device_index);
// 0 when done, non-zero for a failed transfer. `moved` (optional) receives the byte count.
int ControlTransfer(std::uint16_t length, std::uint8_t* buffer, const _WINUSB_SETUP_PACKET& setup,
                    std::uint32_t* moved = nullptr);
ResultCode SendCommand(CommandPacket& packet, std::uint16_t device_index);
// `moved` (optional) receives the byte count of the IN transfer, which the
// transport itself does not judge.
ResultCode ReceiveReply(ReplyPacket& reply, std::uint16_t device_index, std::uint32_t* moved = nullptr);

}  // namespace pexavo
