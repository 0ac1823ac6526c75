/*
 * Simulates the targets behind the box: an MCU register file with five I/O ports whose input bits
 * come from module cages and pins, I2C devices with wrap-around memories, and ISP, C2 and PDI
 * programming targets. handle reads the family from the request's first byte and the command from
 * its second. It calls that family's handler under Impl's mutex, then pads a failed reply with
 * zeros to the length the request implies. Each handler checks the request length before it reads
 * a field, and answers a bad or unknown command with a status-only reply. The other public methods
 * read and change the same state under the same mutex.
 */
#include "pexavo/sim/targets.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "pexavo/sim/box.h"

namespace sim {

namespace {

// The box's own family codes, apart from the libraries' on purpose (see protocol.cpp).
constexpr std::uint8_t FamilyI2c = 0x01;
constexpr std::uint8_t FamilyIsp = 0x02;
constexpr std::uint8_t FamilyPdi = 0x03;
constexpr std::uint8_t FamilyC2 = 0x04;
constexpr std::uint8_t FamilyMcu = 0x05;

// Bulk data of the programming families start here.
constexpr std::size_t BulkOffset = 64;
// A reply holds 516 bytes, 3 of them the head.
constexpr std::size_t MaxReplyData = 513;
// The largest PDI range that one request may read or write.
constexpr std::size_t MaxPdiBlock = 512;
// A one-byte register offset can reach every cell of a memory this large.
constexpr std::size_t MaxI2cMemory = 256;

// Big-endian: the bytes {0x12, 0x34} give 0x1234.
std::uint16_t word(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint8_t high(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }
std::uint8_t low(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// Whether `count` bytes from `start` lie inside a memory of `size` bytes.
bool fits(std::size_t size, std::uint64_t start, std::uint64_t count) {
    // The test is written so that start + count is never computed and cannot overflow. With size
    // 256 and start 250, a count of 6 fits and 7 does not; a count of 0 fits even when start
    // equals size.
    return start <= size && count <= size - start;
}

TargetReply status(std::uint8_t value) {
    TargetReply reply;
    reply.status = value;
    return reply;
}

TargetReply ok(std::vector<std::uint8_t> data = {}) {
    TargetReply reply;
    reply.data = std::move(data);
    return reply;
}

TargetReply unknown() { return status(StatusUnknownCommand); }
TargetReply bad() { return status(StatusBadParameter); }

// The caller must have checked the range with fits first; no bounds are checked here.
TargetReply copyOut(const std::vector<std::uint8_t>& memory, std::size_t start, std::size_t count) {
    std::vector<std::uint8_t> data(count);
    for (std::size_t i = 0; i < count; ++i) data[i] = memory[start + i];
    return ok(std::move(data));
}

void copyIn(std::vector<std::uint8_t>& memory, std::size_t start, const std::uint8_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) memory[start + i] = data[i];
}

// ---- MCU ports ----

constexpr std::array<std::uint16_t, 5> PortBlocks = {0x0600, 0x0640, 0x0660, 0x0680, 0x07E0};
// Offsets inside each port block; port 1's input register, for example, sits at 0x0640 + 8 =
// 0x0648.
constexpr std::uint16_t LatchOffset = 4;
constexpr std::uint16_t SetOffset = 5;
constexpr std::uint16_t ClearOffset = 6;
constexpr std::uint16_t InputOffset = 8;

// The bits of each port's input register that the module cages drive; the
// other bits read back the port's latch.
constexpr std::array<std::uint8_t, 5> InputMasks = {0x18, 0x0C, 0x09, 0x00, 0x01};
// Presence pins are pulled up (no module) and IntL idles high (active low).
constexpr std::array<std::uint8_t, 5> IdleInputs = {0x18, 0x00, 0x09, 0x00, 0x00};

enum class RegisterKind { Ram, Latch, Set, Clear, Input };

struct RegisterRole {
    RegisterKind kind = RegisterKind::Ram;
    std::size_t port = 0;
};

// Ports are tried in order, and an address below a block skips it. 0x0665 is offset 5 from port
// 2's block 0x0660, so it is port 2's Set register. 0x0700 matches no offset in any block, so it
// falls through to Ram.
RegisterRole roleOf(std::uint16_t address) {
    for (std::size_t port = 0; port < PortBlocks.size(); ++port) {
        const std::uint16_t block = PortBlocks[port];
        if (address < block) continue;
        switch (address - block) {
            case LatchOffset:
                return {RegisterKind::Latch, port};
            case SetOffset:
                return {RegisterKind::Set, port};
            case ClearOffset:
                return {RegisterKind::Clear, port};
            case InputOffset:
                return {RegisterKind::Input, port};
            default:
                break;
        }
    }
    // An address with no role is plain RAM and is given port 0.
    return {};
}

struct PinPlace {
    std::size_t port;
    std::uint8_t bit;
    bool input;
};

// Input pins live in Impl::inputs and are driven from outside; output pins live in the port's
// latch, which the box writes. A value outside the enumerators throws.
PinPlace placeOf(Pin pin) {
    switch (pin) {
        case Pin::TxFault:
            return {1, 0x04, true};
        case Pin::RxLos:
            return {1, 0x08, true};
        case Pin::IntL:
            return {2, 0x01, true};
        case Pin::ModNR:
            return {4, 0x01, true};
        case Pin::TxDis:
            return {3, 0x01, false};
        case Pin::LPMode:
            return {4, 0x02, false};
        case Pin::RS0:
            return {1, 0x40, false};
    }
    throw std::invalid_argument("unknown pin");
}

// Each presence bit is an input driven by the cage.
PinPlace placeOf(Module module) {
    switch (module) {
        case Module::Sfp:
            return {0, 0x10, true};
        case Module::Xfp:
            return {0, 0x08, true};
        case Module::Qsfp:
            return {2, 0x08, true};
    }
    throw std::invalid_argument("unknown module");
}

}  // namespace

// All target state; every public Targets method locks mutex, and the handlers below expect it to
// be held already.
struct Targets::Impl {
    mutable std::mutex mutex;

    // MCU: the register file holds plain registers, latches and the last
    // values written into set and clear registers alike.
    std::vector<std::uint8_t> registers = std::vector<std::uint8_t>(0x10000, 0);
    // Addresses whose value the MCU write commands leave alone; setMcuRegister does not consult
    // this set.
    std::set<std::uint16_t> stuck;
    // The levels driven from outside onto each port's input bits.
    std::array<std::uint8_t, 5> inputs = IdleInputs;

    // Keyed by the address with bit 0 cleared, so the read and write forms of an address reach the
    // same device.
    std::map<std::uint8_t, std::vector<std::uint8_t>> i2cDevices;
    // Every I2C request that passes the length checks is appended here, NACKed ones included.
    std::vector<I2cTransaction> i2cLog;

    IspTarget isp;
    C2Target c2;
    PdiTarget pdi;

    // ---- MCU ----

    std::uint8_t readRegister(std::uint16_t address) const {
        // An input register mixes its two sources. On port 0 (mask 0x18), with inputs 0x18 and
        // latch 0x05: (0x18 & 0x18) | (0x05 & 0xE7) = 0x1D.
        const RegisterRole role = roleOf(address);
        if (role.kind != RegisterKind::Input) return registers[address];
        const std::uint8_t mask = InputMasks[role.port];
        const std::uint8_t latch = registers[PortBlocks[role.port] + LatchOffset];
        return static_cast<std::uint8_t>((inputs[role.port] & mask) | (latch & ~mask));
    }

    // False for an input register, which takes no value.
    bool store(std::uint16_t address, std::uint8_t value) {
        const RegisterRole role = roleOf(address);
        // For a Ram address the role's port is 0, so this refers to port 0's latch, but that path
        // leaves the latch untouched.
        std::uint8_t& latch = registers[PortBlocks[role.port] + LatchOffset];
        switch (role.kind) {
            case RegisterKind::Input:
                return false;
            case RegisterKind::Set:
                // With the latch at 0x01, writing 0x06 here makes it 0x07, while the Set register
                // itself keeps 0x06.
                latch = static_cast<std::uint8_t>(latch | value);
                break;
            case RegisterKind::Clear:
                latch = static_cast<std::uint8_t>(latch & ~value);
                break;
            case RegisterKind::Ram:
            case RegisterKind::Latch:
                break;
        }
        // Set and Clear registers keep the raw value last written, even though their effect went
        // to the latch.
        registers[address] = value;
        return true;
    }

    // Command 0 reads, 1 writes, 2 sets bits and 3 clears bits. A read replies with the address
    // bytes and the value; the others also add the value read afterwards. For command 2 with
    // before 0x10 and operand 0x03, the value stored is 0x13.
    TargetReply mcu(const std::uint8_t* req, std::size_t n) {
        const std::uint8_t command = req[1];
        // The command is checked before the length, so a two-byte request with an unknown command
        // reports unknown rather than bad.
        if (command > 3) return unknown();
        if (n < 4) return bad();
        const std::uint16_t address = word(req + 2);
        const std::uint8_t before = readRegister(address);
        if (command == 0) return ok({high(address), low(address), before});
        if (n < 5) return bad();
        const std::uint8_t operand = req[4];
        std::uint8_t value = operand;
        if (command == 2) value = static_cast<std::uint8_t>(before | operand);
        if (command == 3) value = static_cast<std::uint8_t>(before & ~operand);
        // Stuck addresses and input registers keep their value, so the last reply byte shows what
        // actually took effect.
        if (stuck.count(address) == 0) store(address, value);
        return ok({high(address), low(address), before, readRegister(address)});
    }

    // ---- I2C ----

    TargetReply i2c(const std::uint8_t* req, std::size_t n) {
        const std::uint8_t command = req[1];
        if (command > 3) return unknown();
        const bool write = (command & 1) != 0;
        const bool withOption = command >= 2;
        const std::size_t head = withOption ? 7 : 6;
        if (n < head) return bad();
        I2cTransaction t;
        t.write = write;
        t.address = req[2];
        t.reg = req[3];
        t.count = word(req + 4);
        if (withOption) t.option = req[6];
        // A write must carry count data bytes after the head. A read is capped at what one reply
        // can hold.
        if (write ? n < head + t.count : t.count > MaxReplyData) return bad();

        TargetReply reply;
        const auto device = i2cDevices.find(static_cast<std::uint8_t>(t.address & 0xFE));
        // With no device, the reply is NACK; a write's bytes are still logged, and a read logs no
        // data.
        if (device == i2cDevices.end()) {
            reply.status = StatusNack;
            if (write) t.data.assign(req + head, req + head + t.count);
        } else {
            std::vector<std::uint8_t>& memory = device->second;
            // Register offsets wrap within the memory. With 128 bytes, register 0xFE starts at
            // cell 126, and a count of 4 touches cells 126, 127, 0 and 1. placeI2cDevice keeps
            // memories non-empty, so the modulo is defined.
            const std::size_t first = t.reg % memory.size();
            t.data.resize(t.count);
            for (std::size_t i = 0; i < t.count; ++i) {
                std::uint8_t& cell = memory[(first + i) % memory.size()];
                if (write) cell = req[head + i];
                // For a write, the log holds the bytes as stored; for a read, the bytes returned.
                t.data[i] = cell;
            }
            if (!write) reply.data = t.data;
        }
        t.status = reply.status;
        i2cLog.push_back(std::move(t));
        return reply;
    }

    // ---- ISP ----

    TargetReply ispCommand(const std::uint8_t* req, std::size_t n) {
        const std::uint8_t command = req[1];
        if (command > 16) return unknown();
        const bool valueByte = command == 0 || command == 5 || command == 7 || command == 9 || command == 11;
        const bool range = command >= 13;
        // Commands that take one value byte need 3 bytes of request; range commands need 5, for a
        // two-byte start and a one-byte count.
        if ((valueByte && n < 3) || (range && n < 5)) return bad();
        if (command == 0) {
            isp.enabled = true;
            isp.setting = req[2];
            return ok();
        }
        if (command == 1) {
            isp.enabled = false;
            return ok();
        }
        if (!isp.enabled) return status(StatusInterfaceOff);
        switch (command) {
            case 2:
                return ok({isp.deviceId.begin(), isp.deviceId.end()});
            case 3:
                std::fill(isp.flash.begin(), isp.flash.end(), 0xFF);
                std::fill(isp.eeprom.begin(), isp.eeprom.end(), 0xFF);
                isp.lockBits = isp.erasedLockBits;
                return ok();
            case 4:
                return ok({isp.calibration.begin(), isp.calibration.end()});
            case 5:
                isp.lockBits = req[2];
                return ok();
            case 6:
                return ok({isp.lockBits});
            case 7:
                isp.extendedFuse = req[2];
                return ok();
            case 8:
                return ok({isp.extendedFuse});
            case 9:
                isp.highFuse = req[2];
                return ok();
            case 10:
                return ok({isp.highFuse});
            case 11:
                isp.lowFuse = req[2];
                return ok();
            case 12:
                return ok({isp.lowFuse});
            default:
                break;
        }
        // 13..16: the memory ranges; flash counts in words, EEPROM in bytes.
        const bool flash = command <= 14;
        const bool write = command == 13 || command == 15;
        std::vector<std::uint8_t>& memory = flash ? isp.flash : isp.eeprom;
        const std::size_t scale = flash ? 2 : 1;
        // For flash, both the start and the count are in words: start word 0x0010 with count 4
        // covers bytes 32 to 39.
        const std::size_t start = word(req + 2) * scale;
        const std::size_t count = req[4] * scale;
        if (!fits(memory.size(), start, count)) return bad();
        if (!write) return copyOut(memory, start, count);
        // Write data always starts at BulkOffset, so a write request is at least 64 + count bytes
        // long.
        if (n < BulkOffset + count) return bad();
        copyIn(memory, start, req + BulkOffset, count);
        return ok();
    }

    // ---- C2 ----

    TargetReply c2Command(const std::uint8_t* req, std::size_t n) {
        const std::uint8_t command = req[1];
        if (command > 12) return unknown();
        // The minimum request length for each command, indexed by command number.
        static constexpr std::array<std::size_t, 13> Needs = {2, 2, 2, 4, 2, 4, 3, 5, 5, 3, 2, 3, 2};
        if (n < Needs[command]) return bad();
        if (command == 0 || command == 1) {
            c2.enabled = command == 0;
            return ok();
        }
        if (!c2.enabled) return status(StatusInterfaceOff);
        switch (command) {
            case 2:
                return ok({c2.deviceId});
            case 3: {
                // A page erase takes a page number; page 2 starts at byte 2 × C2PageSize.
                const std::size_t start = static_cast<std::size_t>(word(req + 2)) * C2PageSize;
                if (!fits(c2.flash.size(), start, C2PageSize)) return bad();
                std::fill_n(c2.flash.begin() + static_cast<std::ptrdiff_t>(start), C2PageSize, 0xFF);
                return ok();
            }
            case 4:
                std::fill(c2.flash.begin(), c2.flash.end(), 0xFF);
                return ok();
            case 5:
                c2.sfr[req[2]] = req[3];
                return ok();
            case 6:
                return ok({c2.sfr[req[2]]});
            case 7: {
                // The count byte cannot tell 0 from 256; the data the request
                // carries can.
                std::size_t count = req[4];
                // When the count byte is 0, a request longer than BulkOffset means 256 bytes. A
                // request no longer than that keeps the count at 0 and succeeds without writing.
                if (count == 0 && n > BulkOffset) count = 256;
                if (count != 0 && n < BulkOffset + count) return bad();
                const std::size_t start = word(req + 2);
                if (!fits(c2.flash.size(), start, count)) return bad();
                copyIn(c2.flash, start, req + BulkOffset, count);
                return ok();
            }
            case 8: {
                // On a read, nothing can tell the cases apart, so a count byte of 0 always means
                // 256.
                const std::size_t count = req[4] == 0 ? 256 : req[4];
                const std::size_t start = word(req + 2);
                if (!fits(c2.flash.size(), start, count)) return bad();
                return copyOut(c2.flash, start, count);
            }
            case 9:
                c2.address = req[2];
                return ok();
            case 10:
                return ok({c2.address});
            case 11:
                // Addresses 0 and 1 hold the fixed device and revision IDs; writes to them are
                // acknowledged and ignored.
                if (c2.address > 0x01) c2.data[c2.address] = req[2];
                return ok();
            case 12:
                if (c2.address == 0x00) return ok({c2.deviceId});
                if (c2.address == 0x01) return ok({c2.revisionId});
                return ok({c2.data[c2.address]});
            default:
                return unknown();
        }
    }

    // ---- PDI ----

    TargetReply pdiCommand(const std::uint8_t* req, std::size_t n) {
        const std::uint8_t command = req[1];
        if (command > 9) return unknown();
        static constexpr std::array<std::size_t, 10> Needs = {2, 2, 3, 2, 4, 2, 8, 8, 6, 6};
        if (n < Needs[command]) return bad();
        switch (command) {
            case 0:
                return ok({pdi.deviceId.begin(), pdi.deviceId.end()});
            case 1:
                std::fill(pdi.flash.begin(), pdi.flash.end(), 0xFF);
                std::fill(pdi.eeprom.begin(), pdi.eeprom.end(), 0xFF);
                pdi.lockBits = pdi.erasedLockBits;
                return ok();
            case 2:
                pdi.lockBits = req[2];
                return ok();
            case 3:
                return ok({pdi.lockBits});
            case 4:
                // The fuse index is bounds-checked because it comes straight from the request.
                if (req[2] >= pdi.fuses.size()) return bad();
                pdi.fuses[req[2]] = req[3];
                return ok();
            case 5:
                return ok({pdi.fuses.begin(), pdi.fuses.end()});
            default:
                break;
        }
        // 6..9: the memory ranges.
        const bool flash = command <= 7;
        const bool write = command == 6 || command == 8;
        std::vector<std::uint8_t>& memory = flash ? pdi.flash : pdi.eeprom;
        // A flash address is 32 bits from two words: 00 01 00 20 gives 0x10020. An EEPROM address
        // is one word.
        const std::uint64_t start = flash ? (std::uint64_t{word(req + 2)} << 16) | word(req + 4) : word(req + 2);
        const std::size_t count = word(req + (flash ? 6 : 4));
        // The range is checked on the 64-bit start before that start is narrowed to size_t below.
        if (count > MaxPdiBlock || !fits(memory.size(), start, count)) return bad();
        if (!write) return copyOut(memory, static_cast<std::size_t>(start), count);
        if (n < BulkOffset + count) return bad();
        copyIn(memory, static_cast<std::size_t>(start), req + BulkOffset, count);
        return ok();
    }
};

namespace {

// The data length of a command's reply, as far as the request tells it; 0
// when it does not (an unknown command, a count it lacks).
std::size_t replyLength(const std::uint8_t* req, std::size_t n) {
    // The values follow the data sizes the handlers return on success. For example, ISP command 14
    // with a count byte of 3 gives 6 bytes, and a C2 read count of 0 gives 256.
    const std::uint8_t command = req[1];
    switch (req[0]) {
        case FamilyMcu:
            return command == 0 ? 3 : command <= 3 ? 4 : 0;
        case FamilyI2c:
            return (command == 0 || command == 2) && n >= 6 ? word(req + 4) : 0;
        case FamilyIsp:
            switch (command) {
                case 2:
                case 4:
                    return 3;
                case 6:
                case 8:
                case 10:
                case 12:
                    return 1;
                case 14:
                    return n >= 5 ? 2 * std::size_t{req[4]} : 0;
                case 16:
                    return n >= 5 ? req[4] : 0;
                default:
                    return 0;
            }
        case FamilyC2:
            switch (command) {
                case 2:
                case 6:
                case 10:
                case 12:
                    return 1;
                case 8:
                    return n >= 5 ? (req[4] == 0 ? 256 : req[4]) : 0;
                default:
                    return 0;
            }
        case FamilyPdi:
            switch (command) {
                case 0:
                    return 3;
                case 3:
                    return 1;
                case 5:
                    return 6;
                case 7:
                    return n >= 8 ? word(req + 6) : 0;
                case 9:
                    return n >= 6 ? word(req + 4) : 0;
                default:
                    return 0;
            }
        default:
            return 0;
    }
}

}  // namespace

Targets::Targets() : impl_(std::make_unique<Impl>()) {}
Targets::~Targets() = default;

TargetReply Targets::handle(const std::uint8_t* request, std::size_t length) {
    // Anything shorter cannot hold a family and a command.
    if (request == nullptr || length < 2) return bad();
    TargetReply reply;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        switch (request[0]) {
            case FamilyI2c:
                reply = impl_->i2c(request, length);
                break;
            case FamilyIsp:
                reply = impl_->ispCommand(request, length);
                break;
            case FamilyPdi:
                reply = impl_->pdiCommand(request, length);
                break;
            case FamilyC2:
                reply = impl_->c2Command(request, length);
                break;
            case FamilyMcu:
                reply = impl_->mcu(request, length);
                break;
            default:
                // An unknown family returns at once, with no padding, because no reply length can
                // be derived for it.
                return unknown();
        }
    }
    // A failure is answered at the full length of the command's reply, so a
    // host that reads the whole reply gets to see its status byte.
    if (reply.status != StatusOk) {
        const std::size_t fill = replyLength(request, length);
        // A length beyond one reply is dropped. An I2C read of 600 bytes, for example, fails as
        // bad and comes back with no data rather than an oversized reply.
        reply.data.assign(fill <= MaxReplyData ? fill : 0, 0);
    }
    return reply;
}

// This zeroes the whole register file, latches included, and disables ISP and C2. Stuck addresses,
// input levels, I2C devices, the log and all target memories are kept.
void Targets::restart() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::fill(impl_->registers.begin(), impl_->registers.end(), 0);
    impl_->isp.enabled = false;
    impl_->c2.enabled = false;
}

std::uint8_t Targets::mcuRegister(std::uint16_t address) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->readRegister(address);
}

// Writes even to stuck addresses; only an input register is refused, with an exception.
void Targets::setMcuRegister(std::uint16_t address, std::uint8_t value) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->store(address, value)) throw std::invalid_argument("an input register takes no value");
}

void Targets::setStuck(std::uint16_t address, bool stuck) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (stuck) {
        impl_->stuck.insert(address);
    } else {
        impl_->stuck.erase(address);
    }
}

namespace {

void drive(std::array<std::uint8_t, 5>& inputs, const PinPlace& place, bool level) {
    std::uint8_t& port = inputs[place.port];
    port = static_cast<std::uint8_t>(level ? port | place.bit : port & ~place.bit);
}

}  // namespace

// Presence pins read low while a module sits in its cage.
void Targets::insertModule(Module module) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Driving the presence bit low marks the module as inserted.
    drive(impl_->inputs, placeOf(module), false);
}

void Targets::removeModule(Module module) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    drive(impl_->inputs, placeOf(module), true);
}

bool Targets::modulePresent(Module module) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const PinPlace place = placeOf(module);
    return (impl_->inputs[place.port] & place.bit) == 0;
}

void Targets::setPin(Pin pin, bool level) {
    const PinPlace place = placeOf(pin);
    // placeOf runs before the lock, so an unknown pin throws without locking the mutex.
    if (!place.input) throw std::invalid_argument("an output pin is driven by the box");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    drive(impl_->inputs, place, level);
}

bool Targets::pin(Pin pin) const {
    const PinPlace place = placeOf(pin);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // An output pin reads its port's latch; TxDis, for example, is bit 0 of port 3's latch.
    const std::uint8_t port = place.input ? impl_->inputs[place.port]
                                          : impl_->registers[PortBlocks[place.port] + LatchOffset];
    return (port & place.bit) != 0;
}

void Targets::placeI2cDevice(std::uint8_t address, std::vector<std::uint8_t> memory) {
    // The memory must not be empty, because i2c wraps offsets modulo its size; 256 bytes is the
    // most a one-byte register offset can reach.
    if (memory.empty() || memory.size() > MaxI2cMemory)
        throw std::invalid_argument("an I2C device holds 1 to 256 bytes");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Placing a device at an occupied address replaces that device's memory.
    impl_->i2cDevices[static_cast<std::uint8_t>(address & 0xFE)] = std::move(memory);
}

void Targets::removeI2cDevice(std::uint8_t address) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->i2cDevices.erase(static_cast<std::uint8_t>(address & 0xFE));
}

std::optional<std::vector<std::uint8_t>> Targets::i2cMemory(std::uint8_t address) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto device = impl_->i2cDevices.find(static_cast<std::uint8_t>(address & 0xFE));
    if (device == impl_->i2cDevices.end()) return std::nullopt;
    return device->second;
}

std::vector<I2cTransaction> Targets::i2cLog() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->i2cLog;
}

void Targets::clearI2cLog() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->i2cLog.clear();
}

IspTarget Targets::isp() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->isp;
}

void Targets::setIsp(IspTarget target) {
    // ISP flash is addressed in words, so it must hold a whole number of byte pairs.
    if (target.flash.empty() || target.flash.size() % 2 != 0)
        throw std::invalid_argument("ISP flash holds whole words");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->isp = std::move(target);
}

C2Target Targets::c2() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->c2;
}

void Targets::setC2(C2Target target) {
    // Page erase works in C2PageSize units, so the flash must hold whole pages.
    if (target.flash.empty() || target.flash.size() % C2PageSize != 0)
        throw std::invalid_argument("C2 flash holds whole pages");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->c2 = std::move(target);
}

PdiTarget Targets::pdi() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pdi;
}

void Targets::setPdi(PdiTarget target) {
    // No sizes are checked here; every PDI range request is checked against the memory it gets.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pdi = std::move(target);
}

}  // namespace sim
