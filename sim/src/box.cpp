#include "pexavo/sim/box.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "pexavo/platform/runtime.h"
#include "scheduler.h"

namespace sim {

Fault Fault::failOut(std::uint32_t moved) { return {Kind::FailOut, moved, 0, std::nullopt}; }
Fault Fault::failIn(std::uint32_t moved) { return {Kind::FailIn, moved, 0, std::nullopt}; }
Fault Fault::shortIn(std::uint32_t delivered) { return {Kind::ShortIn, delivered, 0, std::nullopt}; }
Fault Fault::wrongFamilyEcho() { return {Kind::WrongFamilyEcho, 0, 0, std::nullopt}; }
Fault Fault::wrongCommandEcho() { return {Kind::WrongCommandEcho, 0, 0, std::nullopt}; }
Fault Fault::status(std::uint8_t status) { return {Kind::Status, 0, status, std::nullopt}; }
Fault Fault::corruptReadBack(std::uint32_t offset, std::uint8_t mask) { return {Kind::CorruptReadBack, offset, mask, std::nullopt}; }
Fault Fault::unplugDuringTransfer() { return {Kind::UnplugDuringTransfer, 0, 0, std::nullopt}; }

Fault Fault::atTransfer(std::uint64_t number) const {
    Fault bound = *this;
    bound.transfer = number;
    return bound;
}

namespace {

// The box's side of the wire, apart from the libraries' on purpose: each is checked against it.
constexpr std::uint8_t TypeOut = 0x41;
constexpr std::uint8_t TypeIn = 0xC1;
constexpr std::uint8_t RequestFramed = 0x00;
constexpr std::uint8_t RequestBlock = 0x01;

constexpr std::uint8_t FamilyGeneral = 0x00;
constexpr std::uint8_t FamilyInternal = 0xC8;
constexpr std::uint8_t FirstTargetFamily = 0x01;
constexpr std::uint8_t LastTargetFamily = 0x05;

// Block operations as the boot-loader numbers them; the firmware's are 0x10 higher.
constexpr std::uint8_t OpSelect = 0x06, SubSelect = 0x03;
constexpr std::uint8_t OpProgram = 0x01, SubProgram = 0x00;
constexpr std::uint8_t OpRead = 0x03, SubRead = 0x00;
constexpr std::uint8_t OpErase = 0x04, SubEraseDevice = 0x00, SubEraseFlash = 0x01, SubRun = 0x03;
constexpr std::uint8_t FirmwareOffset = 0x10;
constexpr std::uint32_t BlockCommandSize = 6;
constexpr std::uint32_t ProgramDataOffset = 64;

enum class Phase {
    Off,      // cable out
    OnBus,    // answering
    Leaving,  // a reset or run was taken; about to leave the bus
    OffBus,   // restarting
};

enum class Start { PowerUp, Reset, Run };

std::uint16_t word(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

struct Box::Impl : std::enable_shared_from_this<Box::Impl> {
    explicit Impl(Options opts) : options(std::move(opts)) {}

    Options options;
    Socket& socket() const { return options.socket ? *options.socket : treeSocket(); }
    std::string path;
    std::string kernelPath;
    std::unique_ptr<Targets> targets;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    // Bus. `run` names the current stretch of the box's life: it moves on at
    // every power-up, unplug and accepted reset or run command, so that ports
    // and timer events of an earlier stretch find themselves stale.
    bool cable = false;
    Phase phase = Phase::Off;
    std::uint64_t run = 0;
    std::uint64_t attachment = 0;
    bool held = false;
    bool kernel = false;
    Mode mode = Mode::BootLoader;
    std::size_t restarts = 0;

    Image flash;
    std::vector<std::uint8_t> eeprom;

    bool resetFlag = false;
    std::uint8_t csfp = 0;
    std::uint8_t display = 0;
    std::map<std::uint8_t, std::uint8_t> leds;
    std::array<std::uint8_t, 8> boxSerial{};
    std::array<std::uint8_t, 16> externalSerial{};
    std::uint16_t vcc1 = 0, vcc3 = 0, vcc5 = 0;

    // Exchanges in progress.
    std::optional<std::vector<std::uint8_t>> reply;
    std::thread::id replyThread;
    struct PendingRead {
        MemoryUnit unit;
        std::uint16_t start;
        std::uint32_t length;
        std::thread::id thread;
    };
    std::optional<PendingRead> read;
    MemoryUnit unit = MemoryUnit::Flash;
    bool runArmed = false;

    // Torn-exchange watch: who selected the unit last, and whether another
    // thread's transfer came after that selection.
    bool selectionValid = false;
    std::thread::id selectionThread;
    bool foreignSinceSelection = false;
    std::size_t torn = 0;

    std::deque<Fault> faults;
    // The log is a ring: once full, each transfer is written over the oldest
    // record, into the buffers that record already has, so that a box in
    // steady use allocates nothing for its log.
    std::vector<Transfer> log;
    std::size_t logFirst = 0;  // the oldest record, once the ring is full
    std::size_t dropped = 0;
    std::uint64_t transfers = 0;

    // ---- life on the bus (callers hold `mutex` unless said otherwise) ----

    // The record for the next transfer: a new one while the log is short of
    // its limit, else the oldest, which is dropped.
    Transfer& nextLogRecord() {
        if (log.size() < options.logLimit) return log.emplace_back();
        Transfer& oldest = log[logFirst];
        logFirst = (logFirst + 1) % log.size();
        ++dropped;
        return oldest;
    }

    void clearExchanges() {
        reply.reset();
        read.reset();
        runArmed = false;
        selectionValid = false;
        foreignSinceSelection = false;
    }

    // The microcontroller starts: the boot-loader decides whether to stay.
    void start(Start reason) {
        const bool firmware = holdsFirmware(flash);
        bool stay = !firmware;
        if (reason == Start::PowerUp) stay = stay || resetFlag || options.mode == Mode::BootLoader;
        if (reason == Start::Reset) stay = stay || resetFlag;
        if (stay) resetFlag = false;
        mode = stay ? Mode::BootLoader : Mode::Firmware;
        kernel = stay ? bootLoaderUsesKernelDriver(flash) : firmwareUsesKernelDriver(flash);
        unit = MemoryUnit::Flash;
        csfp = 0;
        display = 0;
        leds.clear();
        targets->restart();
        clearExchanges();
        phase = Phase::OnBus;
    }

    // A reset or run command was taken: stop answering, leave the bus a little
    // later and come back after the off-bus time.
    void restart(Start reason) {
        phase = Phase::Leaving;
        ++run;
        clearExchanges();
        const std::uint64_t stretch = run;
        Scheduler::instance().after(platform::scaled(options.leaveDelayMs),
                                    [self = weak_from_this(), stretch, reason] {
                                        if (auto impl = self.lock()) impl->leave(stretch, reason);
                                    });
    }

    // Timer thread, no lock held.
    void leave(std::uint64_t stretch, Start reason) {
        std::uint64_t gone = 0;
        GUID left{};
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stretch != run || phase != Phase::Leaving) return;
            phase = Phase::OffBus;
            gone = attachment;
            attachment = 0;
            left = kernel ? KernelDriverInterfaceGuid : BoxInterfaceGuid;
        }
        changed.notify_all();
        auto& tree = platform::DeviceTree::instance();
        if (gone != 0) socket().unplug(gone);
        const Absence absence{left, tree.interfaceEnumerations(left),
                              std::chrono::steady_clock::now() + platform::scaled(options.offBusMs) + MaxUnseenAbsence};
        Scheduler::instance().after(platform::scaled(options.offBusMs),
                                    [self = weak_from_this(), stretch, reason, absence] {
                                        if (auto impl = self.lock()) impl->comeBack(stretch, reason, absence);
                                    });
    }

    // A host sees every removal of a real box: its restart outlasts any delay of
    // the host's own threads. Scaled waits do not stretch those delays, so a box
    // that restarts off the WinUSB interface, which the library's monitor polls,
    // comes back only once that class has been enumerated without it (when
    // anybody has enumerated it at all), and at the latest MaxUnseenAbsence after
    // its off-bus time. The kernel-driver library looks only when it is called
    // and finds a returned box for itself.
    struct Absence {
        GUID left;
        std::uint64_t enumerationsWhenGone;
        std::chrono::steady_clock::time_point latest;
    };
    static constexpr std::chrono::milliseconds MaxUnseenAbsence{2000};
    static constexpr std::chrono::milliseconds UnseenPoll{1};

    static bool seenGone(const Absence& absence) {
        if (!(absence.left == BoxInterfaceGuid) || absence.enumerationsWhenGone == 0) return true;
        return platform::DeviceTree::instance().interfaceEnumerations(absence.left) > absence.enumerationsWhenGone ||
               std::chrono::steady_clock::now() >= absence.latest;
    }

    // Timer thread, no lock held.
    void comeBack(std::uint64_t stretch, Start reason, const Absence& absence) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stretch != run || phase != Phase::OffBus) return;
        }
        if (!seenGone(absence)) {
            Scheduler::instance().after(UnseenPoll, [self = weak_from_this(), stretch, reason, absence] {
                if (auto impl = self.lock()) impl->comeBack(stretch, reason, absence);
            });
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stretch != run || phase != Phase::OffBus) return;
            start(reason);
        }
        attach(stretch, true);
    }

    // Plugs the box's interface for the current stretch. No lock held.
    void attach(std::uint64_t stretch, bool restarted);

    bool transfer(std::optional<std::uint64_t> stretch, const std::uint8_t setup[8], std::uint8_t* data,
                  std::uint32_t length, std::uint32_t& moved);

    // ---- one transfer, under `mutex` ----

    void noteTransferFrom(std::thread::id thread) {
        if (selectionValid && thread != selectionThread) foreignSinceSelection = true;
    }

    void checkRangeCommand(std::thread::id thread) {
        if (selectionValid && (selectionThread != thread || foreignSinceSelection)) ++torn;
    }

    // `number`: the transfer's own number.
    bool faultApplies(const Fault& fault, std::uint64_t number, bool in, std::uint8_t request) const {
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
                return in && request == RequestFramed && mode == Mode::Firmware && reply.has_value();
            case Fault::Kind::CorruptReadBack:
                return in && request == RequestBlock && read.has_value();
            case Fault::Kind::UnplugDuringTransfer:
                return true;
        }
        return false;
    }

    std::optional<Fault> takeFault(std::uint64_t number, bool in, std::uint8_t request) {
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

    std::uint8_t readByte(MemoryUnit from, std::uint32_t address) const {
        switch (from) {
            case MemoryUnit::Flash:
                return flash[address & 0xFFFF];
            case MemoryUnit::Eeprom:
                return eeprom[address % EepromSize];
            case MemoryUnit::DeviceId:
                return address < DeviceIdSize ? options.deviceId[address] : 0xFF;
        }
        return 0xFF;
    }

    void program(std::uint16_t start, std::uint32_t count, const std::uint8_t* bytes) {
        for (std::uint32_t i = 0; i < count; ++i) {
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

    // Each program erases the other's section, never its own.
    void eraseFlash() {
        const std::uint32_t from = mode == Mode::BootLoader ? ApplicationStart : BootSectionStart;
        const std::uint32_t to = mode == Mode::BootLoader ? ApplicationEnd : BootSectionEnd;
        std::fill(flash.begin() + from, flash.begin() + to + 1, std::uint8_t{0xFF});
    }

    void eraseDevice() {
        eraseFlash();
        std::fill(eeprom.begin(), eeprom.end(), std::uint8_t{0xFF});
    }

    // ---- the framed protocol (firmware) ----

    std::vector<std::uint8_t> generalCommand(const std::uint8_t* out, std::uint32_t n) {
        const std::uint8_t command = out[1];
        std::vector<std::uint8_t> r{FamilyGeneral, command, StatusOk};
        const auto bad = [&r] {
            r[2] = StatusBadParameter;
            return r;
        };
        switch (command) {
            case 0x00: {  // version record
                r.insert(r.end(), options.deviceId.begin(), options.deviceId.end());
                r.insert(r.end(), options.mcuSerial.begin(), options.mcuSerial.end());
                const Version fw = firmwareVersionOf(flash);
                const Version bl = bootLoaderVersionOf(flash);
                r.insert(r.end(), fw.begin(), fw.end());
                r.insert(r.end(), bl.begin(), bl.end());
                return r;
            }
            case 0x02:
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
                if (n < 2 + externalSerial.size()) return bad();
                std::copy(out + 2, out + 2 + externalSerial.size(), externalSerial.begin());
                return r;
            default:
                r[2] = StatusUnknownCommand;
                return r;
        }
    }

    std::vector<std::uint8_t> internalCommand(const std::uint8_t* out, std::uint32_t n) {
        std::vector<std::uint8_t> r{FamilyInternal, out[1], StatusOk};
        switch (out[1]) {
            case 0x00:
                resetFlag = true;
                return r;
            case 0x01:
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

    bool framedOut(const std::uint8_t* out, std::uint32_t n) {
        if (mode != Mode::Firmware || n < 2) return false;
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
            TargetReply answer = targets->handle(out, n);
            r = {family, out[1], answer.status};
            r.insert(r.end(), answer.data.begin(), answer.data.end());
        } else {
            r = {family, out[1], StatusUnknownCommand};
        }
        reply = std::move(r);
        replyThread = std::this_thread::get_id();
        return true;
    }

    // ---- the block protocol ----

    bool blockOut(const std::uint8_t* out, std::uint32_t n, bool armed) {
        const std::thread::id me = std::this_thread::get_id();
        const bool bootLoader = mode == Mode::BootLoader;
        if (n == 0) {
            // The go of the run command; the firmware knows no such transfer.
            if (!bootLoader) return false;
            if (armed) restart(Start::Run);
            return true;
        }
        if (n < BlockCommandSize) return false;
        const std::uint8_t base = bootLoader ? 0x00 : FirmwareOffset;
        const std::uint8_t op = out[0];
        const std::uint8_t sub = out[1];
        const std::uint16_t start = word(out + 2);
        const std::uint16_t end = word(out + 4);
        const std::uint32_t rangeLength = static_cast<std::uint32_t>((end - start) & 0xFFFF) + 1;

        if (op == OpSelect + base && sub == SubSelect + base) {
            if (out[3] > static_cast<std::uint8_t>(MemoryUnit::DeviceId)) return false;
            unit = static_cast<MemoryUnit>(out[3]);
            selectionValid = true;
            selectionThread = me;
            foreignSinceSelection = false;
            return true;
        }
        if (op == OpProgram + base && sub == SubProgram + base) {
            if (n < ProgramDataOffset) return false;
            checkRangeCommand(me);
            program(start, std::min(n - ProgramDataOffset, rangeLength), out + ProgramDataOffset);
            return true;
        }
        if (op == OpRead + base && sub == SubRead + base) {
            checkRangeCommand(me);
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
            if (bootLoader && sub == SubRun) {
                runArmed = true;
                return true;
            }
        }
        return false;
    }

    // ---- OUT and IN ----

    bool handleOut(const std::uint8_t setup[8], const std::uint8_t* out,
                   std::uint32_t n, const std::optional<Fault>& fault, std::uint32_t& moved, bool armed) {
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
            moved = std::min(fault->count, n);
            return false;
        }
        return true;
    }

    bool handleIn(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t n,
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
            const std::uint32_t length = std::min(n, read->length);
            bytes.resize(length);
            for (std::uint32_t i = 0; i < length; ++i) bytes[i] = readByte(read->unit, read->start + i);
            if (fault && fault->kind == Fault::Kind::CorruptReadBack && fault->count < bytes.size())
                bytes[fault->count] ^= fault->value;
        } else {
            return false;
        }

        std::uint32_t count = std::min(n, static_cast<std::uint32_t>(bytes.size()));
        const bool fails = fault && fault->kind == Fault::Kind::FailIn;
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
};

// What the device tree holds for one attachment: it reaches the box only while
// the box is still in the stretch it was plugged for.
class Box::Port final : public platform::UsbDevice {
public:
    Port(std::weak_ptr<Impl> box, std::uint64_t stretch) : box_(std::move(box)), stretch_(stretch) {}

    // Another process holding the box is the box's own business: its device
    // file cannot be opened meanwhile.
    bool open() override {
        auto box = box_.lock();
        if (!box) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return false;
        }
        std::lock_guard<std::mutex> lock(box->mutex);
        if (box->held) {
            SetLastError(ERROR_BUSY);
            return false;
        }
        return true;
    }

    bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override {
        auto box = box_.lock();
        if (!box) {
            moved = 0;
            return false;
        }
        return box->transfer(stretch_, setup, data, length, moved);
    }

private:
    std::weak_ptr<Impl> box_;
    std::uint64_t stretch_;
};

void Box::Impl::attach(std::uint64_t stretch, bool restarted) {
    GUID guid{};
    std::string where;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stretch != run) return;
        guid = kernel ? KernelDriverInterfaceGuid : BoxInterfaceGuid;
        where = kernel ? kernelPath : path;
    }
    Socket& tree = socket();
    const std::uint64_t id = tree.plug(guid, where, std::make_shared<Port>(weak_from_this(), stretch));
    // On WinUSB the machine installs the driver for the box, once for good.
    if (guid == BoxInterfaceGuid && options.winUsbDriverInstalled)
        tree.installDriver(options.instance);
    bool stale = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stale = stretch != run;
        if (!stale) {
            attachment = id;
            if (restarted) ++restarts;
        }
    }
    if (stale) {
        tree.unplug(id);
        return;
    }
    changed.notify_all();
}

// ---- Box ----

Box::Box(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
    Impl& im = *impl_;
    const Options& o = im.options;
    im.path = boxPath(o.instance);
    im.kernelPath = sim::kernelDriverPath(o.instance);
    if (!o.flash.empty()) {
        if (o.flash.size() != FlashSize) throw std::invalid_argument("Box::Options::flash must hold 64 KB");
        im.flash = o.flash;
    } else {
        const Image firmware = o.firmwareVersion ? makeFirmwareImage(*o.firmwareVersion, o.kernelDriverFirmware)
                                                 : erasedImage();
        im.flash = combineImages(firmware, makeBootLoaderImage(o.bootLoaderVersion, o.kernelDriverBootLoader));
    }
    if (o.eeprom.size() > EepromSize) throw std::invalid_argument("Box::Options::eeprom holds at most 4 KB");
    im.eeprom.assign(EepromSize, 0xFF);
    std::copy(o.eeprom.begin(), o.eeprom.end(), im.eeprom.begin());
    im.boxSerial = o.boxSerial;
    im.externalSerial = o.externalSerial;
    im.vcc1 = o.vcc1;
    im.vcc3 = o.vcc3;
    im.vcc5 = o.vcc5;
    im.targets = std::make_unique<Targets>();
}

std::shared_ptr<Box> Box::create(Options options) { return std::shared_ptr<Box>(new Box(std::move(options))); }

// The state outlives the box while a port or a timer event still holds it;
// moving the stretch on makes them all stale, so the box is gone from the bus
// when its destructor returns.
Box::~Box() { unplug(); }

bool Box::controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                          std::uint32_t& moved) {
    return impl_->transfer(std::nullopt, setup, data, length, moved);
}

bool Box::Impl::transfer(std::optional<std::uint64_t> stretch, const std::uint8_t setup[8], std::uint8_t* data,
                         std::uint32_t length, std::uint32_t& moved) {
    Impl& im = *this;
    moved = 0;
    const bool in = (setup[0] & 0x80) != 0;
    const std::uint32_t wLength = static_cast<std::uint32_t>(setup[6] | (setup[7] << 8));
    const std::uint32_t n = data ? std::min(wLength, length) : 0;

    std::uint64_t pulled = 0;
    bool ok = false;
    Transfer unlogged;
    {
        std::lock_guard<std::mutex> lock(im.mutex);
        Transfer& record = im.options.logLimit == 0 ? unlogged : im.nextLogRecord();
        std::copy(setup, setup + 8, record.setup);
        record.thread = std::this_thread::get_id();
        if (in)
            record.out.clear();
        else
            record.out.assign(data, data + n);
        record.in.clear();
        const std::uint64_t number = im.transfers++;
        const bool answering = im.phase == Phase::OnBus && (!stretch || *stretch == im.run);
        if (answering) {
            im.noteTransferFrom(record.thread);
            const bool armed = im.runArmed;
            im.runArmed = false;
            const std::optional<Fault> fault = im.takeFault(number, in, setup[1]);
            if (fault && fault->kind == Fault::Kind::UnplugDuringTransfer) {
                im.cable = false;
                im.phase = Phase::Off;
                ++im.run;
                im.clearExchanges();
                pulled = im.attachment;
                im.attachment = 0;
            } else if (in) {
                ok = im.handleIn(setup, data, n, fault, moved, record.in);
            } else {
                ok = im.handleOut(setup, data, n, fault, moved, armed);
            }
        }
        record.ok = ok;
        record.moved = moved;
        if (im.options.logLimit == 0) ++im.dropped;
    }
    if (pulled != 0) {
        // The tree calls devices without holding its own lock, so it can be told
        // from inside the transfer; by its end the interface is gone.
        im.socket().unplug(pulled);
        im.changed.notify_all();
    }
    return ok;
}

void Box::plug() {
    Impl& im = *impl_;
    std::uint64_t stretch = 0;
    {
        std::lock_guard<std::mutex> lock(im.mutex);
        if (im.cable) return;
        im.cable = true;
        ++im.run;
        stretch = im.run;
        im.start(Start::PowerUp);
    }
    im.attach(stretch, false);
}

void Box::unplug() {
    Impl& im = *impl_;
    std::uint64_t gone = 0;
    {
        std::lock_guard<std::mutex> lock(im.mutex);
        if (!im.cable) return;
        im.cable = false;
        im.phase = Phase::Off;
        ++im.run;
        im.clearExchanges();
        gone = im.attachment;
        im.attachment = 0;
    }
    im.changed.notify_all();
    if (gone != 0) im.socket().unplug(gone);
}

bool Box::plugged() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cable;
}

bool Box::onBus() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->attachment != 0;
}

std::uint64_t Box::attachment() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->attachment;
}

const std::string& Box::instance() const { return impl_->options.instance; }
const std::string& Box::path() const { return impl_->path; }
const std::string& Box::kernelPath() const { return impl_->kernelPath; }

bool Box::onKernelDriver() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->kernel;
}

Mode Box::mode() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->mode;
}

std::size_t Box::restarts() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->restarts;
}

bool Box::waitOnBus(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [this] { return impl_->attachment != 0; });
}

bool Box::waitOffBus(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [this] { return impl_->attachment == 0; });
}

bool Box::waitForRestarts(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [this, count] { return impl_->restarts >= count; });
}

void Box::setHeldElsewhere(bool held) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->held = held;
}

std::vector<Transfer> Box::log() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto& log = impl_->log;
    const auto first = log.begin() + static_cast<std::ptrdiff_t>(impl_->logFirst);
    std::vector<Transfer> oldestFirst(first, log.end());
    oldestFirst.insert(oldestFirst.end(), log.begin(), first);
    return oldestFirst;
}

std::size_t Box::droppedTransfers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->dropped;
}

void Box::clearLog() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->log.clear();
    impl_->logFirst = 0;
    impl_->dropped = 0;
}

std::uint64_t Box::transfers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->transfers;
}

void Box::injectFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.push_back(fault);
}

std::size_t Box::pendingFaults() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->faults.size();
}

void Box::clearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
}

std::size_t Box::tornExchanges() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->torn;
}

Image Box::flash() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->flash;
}

void Box::loadFlash(const Image& image) {
    if (image.size() != FlashSize) throw std::invalid_argument("a flash image holds 64 KB");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->flash = image;
}

std::vector<std::uint8_t> Box::eeprom() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->eeprom;
}

Version Box::firmwareVersion() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return firmwareVersionOf(impl_->flash);
}

Version Box::bootLoaderVersion() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return bootLoaderVersionOf(impl_->flash);
}

MemoryUnit Box::selectedUnit() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->unit;
}

bool Box::resetFlag() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->resetFlag;
}

std::uint8_t Box::csfpMode() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->csfp;
}

std::uint8_t Box::numberDisplay() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->display;
}

std::optional<std::uint8_t> Box::led(std::uint8_t number) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto it = impl_->leds.find(number);
    if (it == impl_->leds.end()) return std::nullopt;
    return it->second;
}

std::array<std::uint8_t, 8> Box::boxSerial() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->boxSerial;
}

std::array<std::uint8_t, 16> Box::externalSerial() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->externalSerial;
}

void Box::setVcc(std::uint8_t rail, std::uint16_t millivolts) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    switch (rail) {
        case 1: impl_->vcc1 = millivolts; break;
        case 3: impl_->vcc3 = millivolts; break;
        case 5: impl_->vcc5 = millivolts; break;
        default: throw std::invalid_argument("the box has rails 1, 3 and 5");
    }
}

Targets& Box::targets() { return *impl_->targets; }

}  // namespace sim
