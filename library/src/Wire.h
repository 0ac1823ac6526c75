// The box's wire, as the library speaks it: the vendor requests that carry
// commands and replies, the sizes of their packets, the command families and
// the result codes the exports return.
#pragma once

#include <cstddef>
#include <cstdint>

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

enum CommandFamily : std::uint8_t {
    FamilyGeneral = 0x00,
    FamilyI2C = 0x01,
    FamilyISP = 0x02,
    FamilyPDI = 0x03,
    FamilyC2 = 0x04,
    FamilyMCU = 0x05,
    FamilyInternal = 0xC8,
};

}  // namespace pexavo
