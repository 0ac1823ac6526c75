// The transport under both protocols: the box an exchange goes to (copied from
// the monitor's list) and the control transfers that carry its command packet
// out and its reply back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DeviceList.h"
#include "Wire.h"

namespace pexavo {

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
