// The box's answers to the transfers that reach it, all under the box's mutex:
// which injected fault a transfer meets, what the block commands do to the
// memories, the framed protocol of the firmware and the block protocol of
// both programs.
#include <algorithm>
#include <utility>

#include "box_impl.h"

namespace sim {
namespace {

// The box's side of the wire, apart from the libraries' on purpose: each is checked against it.
constexpr std::uint8_t TypeOut = 0x41;
constexpr std::uint8_t TypeIn = 0xC1;
constexpr std::uint8_t RequestFramed = 0x00;
constexpr std::uint8_t RequestBlock = 0x01;

constexpr std::uint8_t FamilyGeneral = 0x00;
constexpr std::uint8_t FamilyInternal = 0xC8;
constexpr std::uint8_t FirstTargetFamily = 0x01;
// Families 0x01 through 0x05 inclusive go to the target handler in framedOut.
constexpr std::uint8_t LastTargetFamily = 0x05;

// Block operations as the boot-loader numbers them; the firmware's are 0x10 higher.
constexpr std::uint8_t OpSelect = 0x06, SubSelect = 0x03;
constexpr std::uint8_t OpProgram = 0x01, SubProgram = 0x00;
constexpr std::uint8_t OpRead = 0x03, SubRead = 0x00;
constexpr std::uint8_t OpErase = 0x04, SubEraseDevice = 0x00, SubEraseFlash = 0x01, SubRun = 0x03;
// In firmware mode blockOut adds this to both op and sub, so the firmware's select is op 0x16 with
// sub 0x13.
constexpr std::uint8_t FirmwareOffset = 0x10;
// Op, sub, then the start and end addresses as big-endian words at bytes 2-3 and 4-5.
constexpr std::uint32_t BlockCommandSize = 6;
constexpr std::uint32_t ProgramDataOffset = 64;

std::uint16_t word(const std::uint8_t* bytes) {
    // Big-endian: {0x12, 0x34} gives 0x1234.
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

// ---- faults ----

bool Box::Impl::faultApplies(const Fault& fault, std::uint64_t number, bool in, std::uint8_t request) const {
    // A fault tied to a transfer number meets only that transfer; one without a number may meet
    // any transfer its kind allows.
    if (fault.transfer && *fault.transfer != number) return false;
    switch (fault.kind) {
        case Fault::Kind::FailOut:
            return !in;
        case Fault::Kind::FailIn:
        case Fault::Kind::ShortIn:
            return in;
        case Fault::Kind::WrongFamilyEcho:
        case Fault::Kind::WrongCommandEcho:
        case Fault::Kind::Status:
            // These faults change a framed reply, so they apply only when an IN would actually
            // deliver one.
            return in && request == RequestFramed && mode == Mode::Firmware && reply.has_value();
        case Fault::Kind::CorruptReadBack:
            return in && request == RequestBlock && read.has_value();
        case Fault::Kind::UnplugDuringTransfer:
            return true;
    }
    return false;
}

std::optional<Fault> Box::Impl::takeFault(std::uint64_t number, bool in, std::uint8_t request) {
    // Faults are one-shot: the first that applies, in queue order, is removed and returned.
    // Earlier ones that do not apply stay queued for later transfers.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (faultApplies(*it, number, in, request)) {
            Fault fault = *it;
            faults.erase(it);
            return fault;
        }
    }
    return std::nullopt;
}

// ---- memories ----

std::uint8_t Box::Impl::readByte(MemoryUnit from, std::uint32_t address) const {
    switch (from) {
        case MemoryUnit::Flash:
            // Flash wraps at 64 KB, the EEPROM wraps at its own size, and device-id bytes past
            // DeviceIdSize read as 0xFF.
            return flash[address & 0xFFFF];
        case MemoryUnit::Eeprom:
            return eeprom[address % EepromSize];
        case MemoryUnit::DeviceId:
            return address < DeviceIdSize ? options.deviceId[address] : 0xFF;
    }
    return 0xFF;
}

void Box::Impl::program(std::uint16_t start, std::uint32_t count, const std::uint8_t* bytes) {
    for (std::uint32_t i = 0; i < count; ++i) {
        // Addresses wrap at 0xFFFF: start 0xFFFE with count 4 writes 0xFFFE, 0xFFFF, 0 and 1.
        // Writes to the device id are dropped.
        const std::uint32_t address = (start + i) & 0xFFFF;
        switch (unit) {
            case MemoryUnit::Flash:
                // The boot-loader programs the erased flash cell by cell; the
                // firmware erases and rewrites the pages it touches, keeping
                // their other bytes, which comes to replacing the bytes.
                if (mode == Mode::BootLoader)
                    flash[address] &= bytes[i];
                else
                    flash[address] = bytes[i];
                break;
            case MemoryUnit::Eeprom:
                eeprom[address % EepromSize] = bytes[i];
                break;
            case MemoryUnit::DeviceId:
                break;
        }
    }
}

void Box::Impl::eraseFlash() {
    // Each program erases the other's section, bounds inclusive, hence to + 1.
    const std::uint32_t from = mode == Mode::BootLoader ? ApplicationStart : BootSectionStart;
    const std::uint32_t to = mode == Mode::BootLoader ? ApplicationEnd : BootSectionEnd;
    std::fill(flash.begin() + from, flash.begin() + to + 1, std::uint8_t{0xFF});
}

void Box::Impl::eraseDevice() {
    eraseFlash();
    std::fill(eeprom.begin(), eeprom.end(), std::uint8_t{0xFF});
}

// ---- the framed protocol (firmware) ----

std::vector<std::uint8_t> Box::Impl::generalCommand(const std::uint8_t* out, std::uint32_t n) {
    const std::uint8_t command = out[1];
    std::vector<std::uint8_t> r{FamilyGeneral, command, StatusOk};
    // Returns the header with its status set to bad parameter and no payload.
    const auto bad = [&r] {
        r[2] = StatusBadParameter;
        return r;
    };
    switch (command) {
        case 0x00: {  // version record
            // The version record: device id, MCU serial, then the firmware and boot-loader
            // versions read from the current flash, so a fresh program shows up at once.
            r.insert(r.end(), options.deviceId.begin(), options.deviceId.end());
            r.insert(r.end(), options.mcuSerial.begin(), options.mcuSerial.end());
            const Version fw = firmwareVersionOf(flash);
            const Version bl = bootLoaderVersionOf(flash);
            r.insert(r.end(), fw.begin(), fw.end());
            r.insert(r.end(), bl.begin(), bl.end());
            return r;
        }
        case 0x02:
            // framedOut guarantees n >= 2, so every other length here reaches out[2] safely.
            if (n == 2) {  // the older form of Internal 0
                resetFlag = true;
                return r;
            }
            {
                std::uint16_t value = 0;
                switch (out[2]) {
                    case 1: value = vcc1; break;
                    case 3: value = vcc3; break;
                    case 5: value = vcc5; break;
                    default: return bad();
                }
                // The reading goes out big-endian after the three-byte header.
                r.push_back(static_cast<std::uint8_t>(value >> 8));
                r.push_back(static_cast<std::uint8_t>(value & 0xFF));
                return r;
            }
        case 0x03:
            if (n < 3) return bad();
            display = out[2];
            return r;
        case 0x04:
            if (n < 4) return bad();
            leds[out[2]] = out[3];
            return r;
        case 0x05:
            if (n < 3 || out[2] > 2) return bad();
            csfp = out[2];
            return r;
        case 0x06:
            r.insert(r.end(), boxSerial.begin(), boxSerial.end());
            return r;
        case 0x07:
            r.insert(r.end(), externalSerial.begin(), externalSerial.end());
            return r;
        case 0x08:
            // Needs all 16 serial bytes after the two-byte head; extra bytes are ignored.
            if (n < 2 + externalSerial.size()) return bad();
            std::copy(out + 2, out + 2 + externalSerial.size(), externalSerial.begin());
            return r;
        default:
            r[2] = StatusUnknownCommand;
            return r;
    }
}

std::vector<std::uint8_t> Box::Impl::internalCommand(const std::uint8_t* out, std::uint32_t n) {
    std::vector<std::uint8_t> r{FamilyInternal, out[1], StatusOk};
    switch (out[1]) {
        case 0x00:
            resetFlag = true;
            return r;
        case 0x01:
            // Needs all 8 serial bytes after the two-byte head.
            if (n < 2 + boxSerial.size()) {
                r[2] = StatusBadParameter;
                return r;
            }
            std::copy(out + 2, out + 2 + boxSerial.size(), boxSerial.begin());
            return r;
        default:
            r[2] = StatusUnknownCommand;
            return r;
    }
}

bool Box::Impl::framedOut(const std::uint8_t* out, std::uint32_t n) {
    if (mode != Mode::Firmware || n < 2) return false;
    // The earlier reply is dropped before the command runs, so a reset, which sets no new reply,
    // leaves a following framed IN with nothing to read.
    reply.reset();
    const std::uint8_t family = out[0];
    if (family == FamilyGeneral && out[1] == 0x01) {
        restart(Start::Reset);
        return true;
    }
    std::vector<std::uint8_t> r;
    if (family == FamilyGeneral) {
        r = generalCommand(out, n);
    } else if (family == FamilyInternal) {
        r = internalCommand(out, n);
    } else if (family >= FirstTargetFamily && family <= LastTargetFamily) {
        // Target families get the handler's status and data behind an echo of family and command.
        TargetReply answer = targets->handle(out, n);
        r = {family, out[1], answer.status};
        r.insert(r.end(), answer.data.begin(), answer.data.end());
    } else {
        r = {family, out[1], StatusUnknownCommand};
    }
    reply = std::move(r);
    // handleIn compares this with the reading thread to count torn exchanges.
    replyThread = std::this_thread::get_id();
    return true;
}

// ---- the block protocol ----

bool Box::Impl::blockOut(const std::uint8_t* out, std::uint32_t n, bool armed) {
    const std::thread::id me = std::this_thread::get_id();
    const bool bootLoader = mode == Mode::BootLoader;
    if (n == 0) {
        // The go of the run command; the firmware knows no such transfer.
        if (!bootLoader) return false;
        // A zero-length OUT is accepted in the boot-loader either way, but it restarts the box
        // only when the caller passes `armed`.
        if (armed) restart(Start::Run);
        return true;
    }
    if (n < BlockCommandSize) return false;
    const std::uint8_t base = bootLoader ? 0x00 : FirmwareOffset;
    const std::uint8_t op = out[0];
    const std::uint8_t sub = out[1];
    const std::uint16_t start = word(out + 2);
    const std::uint16_t end = word(out + 4);
    // The range is inclusive and wraps at 16 bits: start 0x0100, end 0x01FF gives 256; start
    // 0xFFF0, end 0x000F gives 32; start == end gives 1.
    const std::uint32_t rangeLength = static_cast<std::uint32_t>((end - start) & 0xFFFF) + 1;

    if (op == OpSelect + base && sub == SubSelect + base) {
        // The unit number is the low byte of the start word; numbers past DeviceId are refused.
        if (out[3] > static_cast<std::uint8_t>(MemoryUnit::DeviceId)) return false;
        unit = static_cast<MemoryUnit>(out[3]);
        selectionValid = true;
        selectionThread = me;
        // A fresh selection restarts the torn-exchange watch for this thread.
        foreignSinceSelection = false;
        return true;
    }
    if (op == OpProgram + base && sub == SubProgram + base) {
        if (n < ProgramDataOffset) return false;
        checkRangeCommand(me);
        // Data starts at byte 64, and only as many bytes as both the range and the transfer hold
        // are written: 100 bytes with a range of 16 writes 16.
        program(start, std::min(n - ProgramDataOffset, rangeLength), out + ProgramDataOffset);
        return true;
    }
    if (op == OpRead + base && sub == SubRead + base) {
        checkRangeCommand(me);
        // The read uses the unit selected now and is answered by the next block IN, whichever
        // thread sends it.
        read = PendingRead{unit, start, rangeLength, me};
        return true;
    }
    if (op == OpErase + base) {
        if (sub == SubEraseDevice + base) {
            eraseDevice();
            return true;
        }
        if (sub == SubEraseFlash + base) {
            eraseFlash();
            return true;
        }
        // Run has no firmware form: SubRun is compared without the offset, and only in the
        // boot-loader. It only arms; the zero-length OUT then triggers.
        if (bootLoader && sub == SubRun) {
            runArmed = true;
            return true;
        }
    }
    return false;
}

// ---- OUT and IN ----

bool Box::Impl::handleOut(const std::uint8_t setup[8], const std::uint8_t* out,
                          std::uint32_t n, const std::optional<Fault>& fault, std::uint32_t& moved, bool armed) {
    // A FailOut with count 0 refuses the transfer before the command runs, so the box state is
    // untouched.
    if (fault && fault->kind == Fault::Kind::FailOut && fault->count == 0) return false;
    if (setup[0] != TypeOut) return false;
    bool accepted = false;
    if (setup[1] == RequestFramed)
        accepted = framedOut(out, n);
    else if (setup[1] == RequestBlock)
        accepted = blockOut(out, n, armed);
    if (!accepted) return false;
    moved = n;
    if (fault && fault->kind == Fault::Kind::FailOut) {
        // A FailOut with a nonzero count lets the command take effect but still reports failure:
        // count 3 with n = 6 gives moved = 3 and false.
        moved = std::min(fault->count, n);
        return false;
    }
    return true;
}

bool Box::Impl::handleIn(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t n,
                         const std::optional<Fault>& fault, std::uint32_t& moved, std::vector<std::uint8_t>& delivered) {
    if (setup[0] != TypeIn) return false;
    const std::thread::id me = std::this_thread::get_id();
    std::vector<std::uint8_t> bytes;
    if (setup[1] == RequestFramed) {
        if (mode != Mode::Firmware || !reply) return false;
        bytes = *reply;
        if (replyThread != me) ++torn;
        if (fault && fault->kind == Fault::Kind::WrongFamilyEcho) bytes[0] ^= 0x80;
        if (fault && fault->kind == Fault::Kind::WrongCommandEcho) bytes[1] ^= 0x80;
        if (fault && fault->kind == Fault::Kind::Status) bytes[2] = fault->value;
    } else if (setup[1] == RequestBlock) {
        if (!read) return false;
        if (read->thread != me) ++torn;
        // The host's buffer may take less than the pending range; any remaining bytes are dropped
        // with the read.
        const std::uint32_t length = std::min(n, read->length);
        bytes.resize(length);
        for (std::uint32_t i = 0; i < length; ++i) bytes[i] = readByte(read->unit, read->start + i);
        // The fault's count is the index of the byte to corrupt; an index past the data leaves the
        // reply intact.
        if (fault && fault->kind == Fault::Kind::CorruptReadBack && fault->count < bytes.size())
            bytes[fault->count] ^= fault->value;
    } else {
        return false;
    }

    std::uint32_t count = std::min(n, static_cast<std::uint32_t>(bytes.size()));
    const bool fails = fault && fault->kind == Fault::Kind::FailIn;
    // ShortIn and FailIn cut delivery to the fault's count: a 20-byte reply with count 5 moves 5
    // bytes.
    if (fault && (fault->kind == Fault::Kind::ShortIn || fails)) count = std::min(count, fault->count);
    std::copy(bytes.begin(), bytes.begin() + count, data);
    delivered.assign(bytes.begin(), bytes.begin() + count);
    moved = count;
    // A reply that never left the box is still there for the next IN.
    if (!fails || count > 0) {
        if (setup[1] == RequestFramed)
            reply.reset();
        else
            read.reset();
    }
    return !fails;
}

}  // namespace sim
