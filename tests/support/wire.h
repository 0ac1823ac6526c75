// The box's wire as the tests read and write it: the setup packet of a vendor
// control transfer, and the 6-byte command at the head of a block-protocol OUT.
// Every fixture that builds or decodes a transfer goes through this one place.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace wire {

using Bytes = std::vector<std::uint8_t>;

// bmRequestType of the vendor requests to the interface, and the two requests.
constexpr std::uint8_t VendorOut = 0x41;
constexpr std::uint8_t VendorIn = 0xC1;
constexpr std::uint8_t Framed = 0x00;
constexpr std::uint8_t Block = 0x01;

// Block operations: the boot-loader's bytes; the firmware's are these + 0x10.
constexpr std::uint8_t BootLoaderOps = 0x00;
constexpr std::uint8_t FirmwareOps = 0x10;
struct Operation {
    std::uint8_t op, sub;
};
constexpr Operation ProgramRange{0x01, 0x00};
constexpr Operation ReadRange{0x03, 0x00};
constexpr Operation RunApplication{0x04, 0x03};
constexpr Operation SelectUnit{0x06, 0x03};
constexpr std::size_t BlockCommandSize = 6;
// A program command carries its data from this byte on.
constexpr std::size_t ProgramDataOffset = 64;

// The setup packet; wValue and wIndex are 0 in every request the box knows.
struct Setup {
    std::uint8_t type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool in() const { return (type & 0x80) != 0; }
    bool vendorOut(std::uint8_t req) const { return type == VendorOut && request == req; }
    bool vendorIn(std::uint8_t req) const { return type == VendorIn && request == req; }
};

inline std::array<std::uint8_t, 8> encodeSetup(std::uint8_t type, std::uint8_t request, std::size_t length) {
    return {type, request, 0, 0, 0, 0, static_cast<std::uint8_t>(length & 0xFF),
            static_cast<std::uint8_t>((length >> 8) & 0xFF)};
}

inline Setup decodeSetup(const std::uint8_t setup[8]) {
    return {setup[0], setup[1], static_cast<std::uint16_t>(setup[2] | setup[3] << 8),
            static_cast<std::uint16_t>(setup[4] | setup[5] << 8), static_cast<std::uint16_t>(setup[6] | setup[7] << 8)};
}

// A block command: operation, sub-operation and two 16-bit words, high byte
// first (a range's start and end, or a unit's number).
struct BlockCommand {
    std::uint8_t op = 0, sub = 0;
    std::uint16_t first = 0, second = 0;

    // The command is `operation` of the boot-loader (ops 0) or the firmware (ops 0x10).
    bool is(Operation operation, std::uint8_t ops) const {
        return op == operation.op + ops && sub == operation.sub + ops;
    }
    // The same operation of either program.
    bool isEither(Operation operation) const { return is(operation, BootLoaderOps) || is(operation, FirmwareOps); }
};

inline Bytes encodeBlockCommand(std::uint8_t op, std::uint8_t sub, std::uint16_t first = 0,
                                std::uint16_t second = 0) {
    return {op,
            sub,
            static_cast<std::uint8_t>(first >> 8),
            static_cast<std::uint8_t>(first & 0xFF),
            static_cast<std::uint8_t>(second >> 8),
            static_cast<std::uint8_t>(second & 0xFF)};
}
inline Bytes encodeBlockCommand(Operation operation, std::uint8_t ops, std::uint16_t first = 0,
                                std::uint16_t second = 0) {
    return encodeBlockCommand(static_cast<std::uint8_t>(operation.op + ops),
                              static_cast<std::uint8_t>(operation.sub + ops), first, second);
}

// The OUT of a program command: the command, zeros up to ProgramDataOffset and
// the data behind them, laid out at its full length at once.
inline Bytes encodeProgramCommand(std::uint8_t ops, std::uint16_t start, std::uint16_t end, const Bytes& data = {}) {
    const Bytes command = encodeBlockCommand(ProgramRange, ops, start, end);
    Bytes transfer(ProgramDataOffset + data.size(), 0);
    std::copy(command.begin(), command.end(), transfer.begin());
    std::copy(data.begin(), data.end(), transfer.begin() + static_cast<std::ptrdiff_t>(ProgramDataOffset));
    return transfer;
}

// The block command an OUT carries; none for any other transfer.
inline std::optional<BlockCommand> decodeBlockCommand(const std::uint8_t setup[8], const Bytes& out) {
    if (!decodeSetup(setup).vendorOut(Block) || out.size() < BlockCommandSize) return std::nullopt;
    return BlockCommand{out[0], out[1], static_cast<std::uint16_t>(out[2] << 8 | out[3]),
                        static_cast<std::uint16_t>(out[4] << 8 | out[5])};
}

}  // namespace wire
