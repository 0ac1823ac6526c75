// The table of block operations and the one routine that runs them.
#include "BlockProtocol.h"

#include <cstddef>
#include <cstring>

#include "Framing.h"
#include "Transport.h"

namespace pexavo {
namespace {

constexpr std::size_t BlockCommandSize = 6;
constexpr std::uint16_t MaxBlockCount = 1024;

enum class Unit : std::int8_t { None = -1, Flash = 0, EEPROM = 1, DeviceID = 2 };

// What follows the optional selection of the memory unit.
enum class Transfers : std::uint8_t {
    Command,  // the 6-byte command alone
    Program,  // the command, zeros up to byte 64, then the data
    Read,     // the range command, then an IN of the bytes asked for
    Run,      // the command, then an OUT with no data stage
};

struct BlockRow {
    BlockOperation id;
    std::uint8_t operation;  // boot-loader bytes; the firmware adds its side
    std::uint8_t sub_operation;
    Unit unit;
    Transfers transfers;
    bool ranged;     // carries start and inclusive end address
    bool counted;    // takes a count from the caller, limited to MaxBlockCount
};

constexpr std::uint8_t SelectOperation = 0x06;
constexpr std::uint8_t SelectSubOperation = 0x03;

// clang-format off
constexpr BlockRow kBlockOperations[] = {
    {BlockOperation::ReadDeviceID, 0x03, 0x00, Unit::DeviceID, Transfers::Read,    true,  false},
    {BlockOperation::EraseDevice,  0x04, 0x00, Unit::None,     Transfers::Command, false, false},
    {BlockOperation::EraseFlash,   0x04, 0x01, Unit::None,     Transfers::Command, false, false},
    {BlockOperation::WriteFlash,   0x01, 0x00, Unit::Flash,    Transfers::Program, true,  true},
    {BlockOperation::WriteEEPROM,  0x01, 0x00, Unit::EEPROM,   Transfers::Program, true,  true},
    {BlockOperation::ReadFlash,    0x03, 0x00, Unit::Flash,    Transfers::Read,    true,  true},
    {BlockOperation::ReadEEPROM,   0x03, 0x00, Unit::EEPROM,   Transfers::Read,    true,  true},
    {BlockOperation::Run,          0x04, 0x03, Unit::None,     Transfers::Run,     false, false},
};
// clang-format on

constexpr bool TableIsSound() {
    constexpr std::size_t rows = sizeof(kBlockOperations) / sizeof(kBlockOperations[0]);
    if (rows != static_cast<std::size_t>(BlockOperation::Count_)) return false;
    for (std::size_t i = 0; i < rows; ++i)
        if (static_cast<std::size_t>(kBlockOperations[i].id) != i) return false;
    return true;
}
static_assert(TableIsSound(), "block operation table out of order");

// The device ID stands at addresses 0 to 2 of its unit.
constexpr std::uint16_t DeviceIdLength = 3;

int SendBlock(std::uint16_t length, std::uint8_t* bytes) {
    return ControlTransfer(length, bytes, MakeSetup(RequestTypeOut, RequestBlock, length));
}

ResultCode Run(const BlockRow& row, std::uint8_t side, std::uint16_t device_index, std::uint16_t address,
               std::uint16_t count, const std::uint8_t* data, std::uint8_t* buffer) {
    if (row.counted && count > MaxBlockCount) return ResultBadArgument;
    if (row.id == BlockOperation::ReadDeviceID) {
        address = 0;
        count = DeviceIdLength;
    }

    DeviceLock lock;
    if (SelectDevice(device_index) != 0) return ResultBadIndex;

    if (row.unit != Unit::None) {
        std::uint8_t select[BlockCommandSize] = {static_cast<std::uint8_t>(SelectOperation + side),
                                                 static_cast<std::uint8_t>(SelectSubOperation + side), 0x00,
                                                 static_cast<std::uint8_t>(row.unit), 0x00, 0x00};
        if (SendBlock(BlockCommandSize, select) != 0) return ResultSendFailed;
    }

    // Room for the 64-byte head and the largest block of data.
    std::uint8_t transfer[CommandHeadSize + MaxBlockCount]{};
    transfer[0] = static_cast<std::uint8_t>(row.operation + side);
    transfer[1] = static_cast<std::uint8_t>(row.sub_operation + side);
    if (row.ranged) {
        // The end is inclusive and wraps at 64 K, like the box's addresses.
        const auto end = static_cast<std::uint16_t>(address + count - 1u);
        transfer[2] = static_cast<std::uint8_t>(address >> 8);
        transfer[3] = static_cast<std::uint8_t>(address & 0xFFu);
        transfer[4] = static_cast<std::uint8_t>(end >> 8);
        transfer[5] = static_cast<std::uint8_t>(end & 0xFFu);
    }

    switch (row.transfers) {
        case Transfers::Command:
            return SendBlock(BlockCommandSize, transfer) != 0 ? ResultSendFailed : ResultOk;
        case Transfers::Program: {
            if (count != 0) std::memcpy(transfer + CommandHeadSize, data, count);
            const auto length = static_cast<std::uint16_t>(CommandHeadSize + count);
            return SendBlock(length, transfer) != 0 ? ResultSendFailed : ResultOk;
        }
        case Transfers::Read: {
            if (SendBlock(BlockCommandSize, transfer) != 0) return ResultSendFailed;
            // The box's bytes land here first, so that the caller's buffer
            // receives exactly what arrived and nothing after a failure.
            std::uint8_t arrived[MaxBlockCount];
            std::uint32_t moved = 0;
            if (ControlTransfer(count, arrived, MakeSetup(RequestTypeIn, RequestBlock, count), &moved) != 0)
                return ResultReceiveFailed;
            if (moved != 0) std::memcpy(buffer, arrived, moved);
            return ResultOk;
        }
        case Transfers::Run:
            if (SendBlock(BlockCommandSize, transfer) != 0) return ResultSendFailed;
            return SendBlock(0, nullptr) != 0 ? ResultSendFailed : ResultOk;
    }
    return ResultSendFailed;
}

}  // namespace

std::int32_t RunBlock(BlockSide side, BlockOperation operation, std::uint16_t device_index, std::uint16_t address,
                      std::uint16_t count, const std::uint8_t* data, std::uint8_t* buffer) {
    return Shielded(ResultOnFault, [&]() -> std::int32_t {
        return Run(kBlockOperations[static_cast<std::size_t>(operation)], static_cast<std::uint8_t>(side),
                   device_index, address, count, data, buffer);
    });
}

}  // namespace pexavo
