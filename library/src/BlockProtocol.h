// The block protocol of the box's boot-loader and of its firmware: 6-byte
// commands on vendor request 1, no framing, no echo, no status.
#pragma once

#include <cstdint>

namespace pexavo {

// The two speakers of the protocol; the firmware's operation bytes are the
// boot-loader's plus 0x10.
enum class BlockSide : std::uint8_t { BootLoader = 0x00, Firmware = 0x10 };

enum class BlockOperation : std::uint8_t {
    ReadDeviceID,
    EraseDevice,
    EraseFlash,
    WriteFlash,
    WriteEEPROM,
    ReadFlash,
    ReadEEPROM,
    Run,  // boot-loader only
    Count_,
};

// Runs one block export: `data` is read for a write, `buffer` written for a
// read. Throws nothing but a cancellation's unwind, as RunFramed.
std::int32_t RunBlock(BlockSide side, BlockOperation operation, std::uint16_t device_index,
                      std::uint16_t address = 0, std::uint16_t count = 0, const std::uint8_t* data = nullptr,
                      std::uint8_t* buffer = nullptr);

}  // namespace pexavo
