// Selection of one box and the vendor control transfers on its endpoint 0.
#include "Transport.h"

#include "WinUsb.h"

namespace pexavo {

DeviceNode selected_copy{};

namespace {

constexpr int SelectBadIndex = 1;
constexpr int TransferFailed = 1;

}  // namespace

_WINUSB_SETUP_PACKET MakeSetup(std::uint8_t request_type, std::uint8_t request, std::uint16_t length) {
    _WINUSB_SETUP_PACKET setup{};
    setup.RequestType = request_type;
    setup.Request = request;
    setup.LLength = static_cast<UCHAR>(length & 0xFFu);
    setup.HLength = static_cast<UCHAR>(length >> 8);
    return setup;
}

int SelectDevice(std::uint16_t device_index) {
    DeviceLock lock;
    if (device_index == 0 || device_index > g_device_list.count) return SelectBadIndex;
    DeviceNode* node = g_device_list.head;
    for (std::uint16_t step = 1; step < device_index && node != nullptr; ++step) node = node->next;
    // The count and the chain are kept together under the lock; a chain that
    // ends early would still be no box to talk to.
    if (node == nullptr) return SelectBadIndex;
    // A node is never changed while it is listed, and its removal empties
    // `selected`: a node selected again is already what the copy holds.
    if (g_device_list.selected != node) {
        g_device_list.selected = node;
        selected_copy = *node;
    }
    return 0;
}

int ControlTransfer(std::uint16_t length, std::uint8_t* buffer, const _WINUSB_SETUP_PACKET& setup,
                    std::uint32_t* moved) {
    ULONG transferred = 0;
    BOOL done = FALSE;
    {
        DeviceLock lock;
        // Without a bound WinUSB there is nothing to call: the transfer fails.
        if (WinUsb_ControlTransfer != nullptr)
            done = WinUsb_ControlTransfer(selected_copy.winusb_handle, setup, buffer, length, &transferred,
                                          nullptr);
    }
    // Nobody downstream may trust a count beyond the buffer it handed over.
    if (transferred > length) transferred = length;
    if (moved != nullptr) *moved = transferred;
    // A transfer that moved bytes happened, whatever WinUSB says about it.
    return (!done && transferred == 0) ? TransferFailed : 0;
}

ResultCode SendCommand(CommandPacket& packet, std::uint16_t device_index) {
    DeviceLock lock;
    if (SelectDevice(device_index) != 0) return ResultBadIndex;
    const auto length = static_cast<std::uint16_t>(packet.payload_length + 2u);
    const _WINUSB_SETUP_PACKET setup = MakeSetup(RequestTypeOut, RequestFramed, length);
    if (ControlTransfer(length, packet.buffer, setup) != 0) return ResultSendFailed;
    return ResultOk;
}

ResultCode ReceiveReply(ReplyPacket& reply, std::uint16_t device_index, std::uint32_t* moved) {
    DeviceLock lock;
    if (SelectDevice(device_index) != 0) return ResultBadIndex;
    const auto length = static_cast<std::uint16_t>(reply.expected_length + ReplyHeaderSize);
    const _WINUSB_SETUP_PACKET setup = MakeSetup(RequestTypeIn, RequestFramed, length);
    if (ControlTransfer(length, reply.buffer, setup, moved) != 0) return ResultReceiveFailed;
    return ResultOk;
}

}  // namespace pexavo
