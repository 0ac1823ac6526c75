// The box's MCU register space, its I2C bus and the ISP, C2 and PDI target
// chips: everything behind the framed families 0x01..0x05. A box in its
// firmware hands every framed request of those families to its Targets and
// frames the answer (family echo, command echo, status, data) itself.
//
// How the box behaves where the real one leaves things open:
//
//  * Status bytes, beside the box's own (box.h: 0x01 unknown command, 0x02 bad
//    or missing parameter, which also covers a request too short for its
//    command, a count beyond what a reply can hold and a range that runs past
//    the end of a target memory): StatusInterfaceOff for an ISP or C2 command
//    while that interface is off, StatusNack when no I2C device answers its
//    address. A refused command changes nothing. Its reply still carries as
//    many data bytes, all 0, as the command's reply holds when the request
//    tells how many (so a host that reads the whole reply sees the status);
//    an unknown command's reply carries none.
//  * MCU (family 0x05): 65536 byte registers. Ports sit at the blocks
//    0x0600, 0x0640, 0x0660, 0x0680 and 0x07E0: block + 4 is the output latch
//    (read and written as a whole), block + 5 the set register and block + 6
//    the clear register (a write sets or clears the latch bits of its value;
//    they read back the last value written, so that a write reports "after"
//    equal to the value written while the latch moves), block + 8 the input
//    register (read-only: the module pins on their bits, the latch on every
//    other bit). Every other register is plain RAM. Set and clear commands are
//    read-modify-writes through the same write path. Replies: read gives
//    address high, address low, value; write, set and clear give address high,
//    address low, value before, value after. A stuck register ignores writes.
//  * Module pins: presence pins read 1 (absent) until a module is inserted;
//    IntL, active low, idles at 1; Tx_Fault, Rx_LOS and Mod_NR idle at 0.
//  * I2C (family 0x01): devices sit at 8-bit bus addresses; bit 0, the bus's
//    read/write bit, is ignored. A device's memory is 1..256 bytes; an array
//    starts at register mod size and the address auto-increments, wrapping
//    within the memory. Reads of more than 513 bytes are refused. The option
//    byte of the _OPT1 forms is recorded and changes nothing.
//  * ISP (family 0x02): everything but enable (0) and disable (1) needs the
//    interface enabled. Flash addresses and counts are in words of two bytes;
//    word w is bytes 2w and 2w+1 of flash() in the order they travel. EEPROM
//    addresses and counts are in bytes. Writes replace what was there; erase
//    sets flash and EEPROM to 0xFF and the lock bits to erasedLockBits, and
//    leaves calibration and fuses alone.
//  * C2 (family 0x04): everything but enable and disable needs the interface
//    enabled. Flash is byte-addressed in pages of C2PageSize bytes. The count
//    byte 0 means 256 on a read (the box only sees the request) and on a write
//    of 256 data bytes; a write that carries no data is a write of 0 bytes.
//    Address write/read go to the address register; data write/read go to the
//    C2 register it selects: 0x00 the device ID and 0x01 the revision ID (both
//    read-only), the others plain bytes.
//  * PDI (family 0x03): no interface to switch on. Flash addresses are plain
//    32-bit byte offsets from 0, EEPROM addresses 16-bit byte offsets; counts
//    up to 512. Erase sets flash and EEPROM to 0xFF and the lock bits to
//    erasedLockBits; the fuses stay. Fuse numbers are 0..5.
//  * A restart of the box (reset, run, power-up) restarts its MCU: the
//    registers and latches return to 0 and the ISP and C2 interfaces go off.
//    What lies outside the MCU stays: modules and their pins, I2C devices, the
//    target chips' memories and stuck registers.
//
// The test-facing calls may come from any thread; each is atomic with respect
// to the framed requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pexavo/sim/api.h"

namespace sim {

struct TargetReply {
    std::uint8_t status = 0;
    std::vector<std::uint8_t> data;
};

constexpr std::uint8_t StatusInterfaceOff = 0x03;
constexpr std::uint8_t StatusNack = 0x10;

enum class Module : std::uint8_t { Sfp, Xfp, Qsfp };

// The module pins; names given twice are one and the same register bit.
enum class Pin : std::uint8_t {
    TxFault,   // input 0x0648 bit 0x04
    RxLos,     // input 0x0648 bit 0x08
    IntL,      // input 0x0668 bit 0x01
    ModNR,     // input 0x07E8 bit 0x01
    TxDis,     // output, port 0x0680 bit 0x01
    LPMode,    // output, port 0x07E0 bit 0x02
    RS0,       // output, port 0x0640 bit 0x40
    ModSelL = TxDis,
    PDown = LPMode,
    ModDeSel = RS0,
};

// One I2C command that reached the bus (a refused request never does).
struct I2cTransaction {
    bool write = false;
    std::uint8_t address = 0;  // as the request gave it
    std::uint8_t reg = 0;
    std::uint16_t count = 0;
    std::optional<std::uint8_t> option;  // _OPT1 forms
    std::vector<std::uint8_t> data;      // offered to write, or read (none on a NACK)
    std::uint8_t status = 0;
};

struct IspTarget {
    std::array<std::uint8_t, 3> deviceId = {0x1E, 0x93, 0x0A};
    std::array<std::uint8_t, 3> calibration = {0xA1, 0xA2, 0xA3};
    std::uint8_t lockBits = 0xFF;
    std::uint8_t erasedLockBits = 0xFF;
    std::uint8_t extendedFuse = 0xFF;
    std::uint8_t highFuse = 0xD9;
    std::uint8_t lowFuse = 0x62;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(0x8000, 0xFF);  // an even number of bytes
    std::vector<std::uint8_t> eeprom = std::vector<std::uint8_t>(0x400, 0xFF);
    bool enabled = false;
    std::uint8_t setting = 0;  // of the last enable
};

constexpr std::size_t C2PageSize = 512;

struct C2Target {
    std::uint8_t deviceId = 0x25;
    std::uint8_t revisionId = 0x02;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(0x4000, 0xFF);  // whole pages
    std::array<std::uint8_t, 256> sfr{};
    std::uint8_t address = 0;                // the address register
    // The C2 registers behind the data register; entries 0x00 and 0x01 stand
    // unused, since those two read as deviceId and revisionId.
    std::array<std::uint8_t, 256> data{};
    bool enabled = false;
};

struct PdiTarget {
    std::array<std::uint8_t, 3> deviceId = {0x1E, 0x97, 0x4C};
    std::uint8_t lockBits = 0xFF;
    std::uint8_t erasedLockBits = 0xFF;
    std::array<std::uint8_t, 6> fuses = {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(0x22000, 0xFF);
    std::vector<std::uint8_t> eeprom = std::vector<std::uint8_t>(0x800, 0xFF);
};

class PEXAVO_SIM_API Targets {
public:
    Targets();
    ~Targets();
    Targets(const Targets&) = delete;
    Targets& operator=(const Targets&) = delete;

    // One framed request of family 0x01..0x05; `request` is the whole OUT data
    // stage (byte 0 family, byte 1 command, ...). The box calls it under its
    // own lock, so calls never overlap.
    TargetReply handle(const std::uint8_t* request, std::size_t length);

    // The box's MCU starts again (the box calls it at every start).
    void restart();

    // ---- MCU registers ----
    // What a read of the register gives.
    std::uint8_t mcuRegister(std::uint16_t address) const;
    // Stores a value as a write would, stuck or not (a set or clear register
    // then moves the latch too). Input registers cannot be stored into:
    // throws std::invalid_argument.
    void setMcuRegister(std::uint16_t address, std::uint8_t value);
    void setStuck(std::uint16_t address, bool stuck = true);

    // ---- module pins ----
    void insertModule(Module module);
    void removeModule(Module module);
    bool modulePresent(Module module) const;
    // Drives an input pin from the module's side; throws std::invalid_argument
    // for an output pin.
    void setPin(Pin pin, bool level);
    // The level of any pin: inputs as driven, outputs as the latch drives them.
    bool pin(Pin pin) const;

    // ---- I2C bus ----
    // Places a device (replacing one at the same address) with the given
    // memory, 1..256 bytes; throws std::invalid_argument otherwise.
    void placeI2cDevice(std::uint8_t address, std::vector<std::uint8_t> memory);
    void removeI2cDevice(std::uint8_t address);
    // The device's memory; nullopt when no device sits there.
    std::optional<std::vector<std::uint8_t>> i2cMemory(std::uint8_t address) const;
    std::vector<I2cTransaction> i2cLog() const;
    void clearI2cLog();

    // ---- target chips, as they are now; set* replaces a chip ----
    IspTarget isp() const;
    void setIsp(IspTarget target);  // throws std::invalid_argument for an odd or empty flash
    C2Target c2() const;
    void setC2(C2Target target);  // throws std::invalid_argument unless the flash is whole pages
    PdiTarget pdi() const;
    void setPdi(PdiTarget target);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
