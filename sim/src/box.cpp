/*
 * Simulates one box on the USB bus: its shared state lives in Impl, behind Impl's mutex, while Box
 * is the handle that tests use. A counter, run (the stretch), goes up on every plug, unplug,
 * restart and pulled cable, so any Port or timer callback bound to an older stretch becomes stale
 * and does nothing. plug starts the box as on power-up and attach places a Port in the device
 * tree. restart takes the box to Leaving; after leaveDelayMs, leave removes it from the tree
 * (OffBus), and after offBusMs, comeBack waits until the host has seen it gone, then starts and
 * attaches it again. Each control transfer, whether it comes through a Port or straight from a
 * test, goes to Impl::transfer, which logs it, applies any injected fault and hands it to handleIn
 * or handleOut. The wait calls sleep on the condition variable changed.
 */
#include "pexavo/sim/box.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "box_impl.h"
#include "pexavo/platform/runtime.h"
#include "scheduler.h"

namespace sim {

// Each factory leaves the transfer unbound; atTransfer binds it.
Fault Fault::failOut(std::uint32_t moved) { return {Kind::FailOut, moved, 0, std::nullopt}; }
Fault Fault::failIn(std::uint32_t moved) { return {Kind::FailIn, moved, 0, std::nullopt}; }
Fault Fault::shortIn(std::uint32_t delivered) { return {Kind::ShortIn, delivered, 0, std::nullopt}; }
Fault Fault::wrongFamilyEcho() { return {Kind::WrongFamilyEcho, 0, 0, std::nullopt}; }
Fault Fault::wrongCommandEcho() { return {Kind::WrongCommandEcho, 0, 0, std::nullopt}; }
Fault Fault::status(std::uint8_t status) { return {Kind::Status, 0, status, std::nullopt}; }
Fault Fault::corruptReadBack(std::uint32_t offset, std::uint8_t mask) { return {Kind::CorruptReadBack, offset, mask, std::nullopt}; }
Fault Fault::unplugDuringTransfer() { return {Kind::UnplugDuringTransfer, 0, 0, std::nullopt}; }

// Returns a bound copy and leaves this fault unchanged. Transfers are numbered from 0, in the
// order transfer receives them, whether they are answered or not.
Fault Fault::atTransfer(std::uint64_t number) const {
    Fault bound = *this;
    bound.transfer = number;
    return bound;
}

// ---- life on the bus (callers hold `mutex` unless said otherwise) ----

Transfer& Box::Impl::nextLogRecord() {
    if (log.size() < options.logLimit) return log.emplace_back();
    Transfer& oldest = log[logFirst];
    logFirst = (logFirst + 1) % log.size();
    ++dropped;
    return oldest;
}

// Forgets any reply or read still pending, any run arming and the range-selection tracking, so a
// new stretch never answers an exchange that was begun before it.
void Box::Impl::clearExchanges() {
    reply.reset();
    read.reset();
    runArmed = false;
    selectionValid = false;
    foreignSinceSelection = false;
}

// Without firmware the box always stays in the boot-loader. On power-up it also stays for the
// reset flag or an Options mode of BootLoader, on a reset only for the flag, and on any other
// start it runs the firmware. Example: firmware present, power-up, Options mode Firmware, flag
// clear gives Firmware.
void Box::Impl::start(Start reason) {
    const bool firmware = holdsFirmware(flash);
    bool stay = !firmware;
    if (reason == Start::PowerUp) stay = stay || resetFlag || options.mode == Mode::BootLoader;
    if (reason == Start::Reset) stay = stay || resetFlag;
    // The flag is cleared whenever the box stays in the boot-loader, whatever made it stay.
    if (stay) resetFlag = false;
    mode = stay ? Mode::BootLoader : Mode::Firmware;
    // The interface marker of the code that now runs decides which driver interface the box
    // appears on.
    kernel = stay ? bootLoaderUsesKernelDriver(flash) : firmwareUsesKernelDriver(flash);
    unit = MemoryUnit::Flash;
    csfp = 0;
    display = 0;
    leds.clear();
    targets->restart();
    clearExchanges();
    phase = Phase::OnBus;
}

// Moving the stretch on at once makes older Ports and timers stale, and transfers in Leaving get
// no answer. The timer holds only a weak reference, so a box destroyed meanwhile is simply
// skipped.
void Box::Impl::restart(Start reason) {
    phase = Phase::Leaving;
    ++run;
    clearExchanges();
    const std::uint64_t stretch = run;
    Scheduler::instance().after(platform::scaled(options.leaveDelayMs),
                                [self = weak_from_this(), stretch, reason] {
                                    if (auto impl = self.lock()) impl->leave(stretch, reason);
                                });
}

// The stretch and phase are checked under the lock, but the tree is told outside it. The Absence
// records the interface that left, how many enumerations the tree had counted of it, and a
// deadline of offBusMs + MaxUnseenAbsence from now.
void Box::Impl::leave(std::uint64_t stretch, Start reason) {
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
    // attachment is 0 when the last attach never completed for this stretch, and then there is
    // nothing to remove.
    if (gone != 0) socket().unplug(gone);
    const Absence absence{left, tree.interfaceEnumerations(left),
                          std::chrono::steady_clock::now() + platform::scaled(options.offBusMs) + MaxUnseenAbsence};
    Scheduler::instance().after(platform::scaled(options.offBusMs),
                                [self = weak_from_this(), stretch, reason, absence] {
                                    if (auto impl = self.lock()) impl->comeBack(stretch, reason, absence);
                                });
}

// Only the WinUSB box interface, and only once it has been enumerated, makes the box wait. It
// counts as seen gone once the tree has counted a new enumeration of that interface since the box
// left, or once the deadline has passed; any other case is true at once.
bool Box::Impl::seenGone(const Absence& absence) {
    if (!(absence.left == BoxInterfaceGuid) || absence.enumerationsWhenGone == 0) return true;
    return platform::DeviceTree::instance().interfaceEnumerations(absence.left) > absence.enumerationsWhenGone ||
           std::chrono::steady_clock::now() >= absence.latest;
}

// Staleness is checked both before and after the seenGone check, because the lock is not held in
// between; while the host has not yet seen the box gone, this polls every UnseenPoll.
void Box::Impl::comeBack(std::uint64_t stretch, Start reason, const Absence& absence) {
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
    // restarted = true, so only a return from a restart counts toward restarts, never a plug.
    attach(stretch, true);
}

// ---- one transfer, under `mutex` ----

void Box::Impl::noteTransferFrom(std::thread::id thread) {
    if (selectionValid && thread != selectionThread) foreignSinceSelection = true;
}

// A range command counts as torn when it comes from a thread other than the one that made the
// selection, or when another thread sent a transfer in between.
void Box::Impl::checkRangeCommand(std::thread::id thread) {
    if (selectionValid && (selectionThread != thread || foreignSinceSelection)) ++torn;
}

// What the device tree holds for one attachment: it reaches the box only while
// the box is still in the stretch it was plugged for.
class Box::Port final : public platform::UsbDevice {
public:
    // Holds a weak reference so the device tree does not keep the box alive; the stretch is fixed
    // when the Port is made.
    Port(std::weak_ptr<Impl> box, std::uint64_t stretch) : box_(std::move(box)), stretch_(stretch) {}

    // Another process holding the box is the box's own business: its device
    // file cannot be opened meanwhile.
    bool open() override {
        // A destroyed box gives ERROR_DEVICE_NOT_CONNECTED and a box held elsewhere gives
        // ERROR_BUSY. The stretch is not checked here; transfers check it.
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

    // Passes this Port's stretch, so a Port left over from an earlier stretch gets false and moved
    // 0.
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

// Reads the interface and path under the lock and plugs outside it. If the stretch moves meanwhile
// (an unplug or restart), the new attachment is removed straight away and is never recorded.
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

// The box appears on the bus only after plug().
std::shared_ptr<Box> Box::create(Options options) { return std::shared_ptr<Box>(new Box(std::move(options))); }

// The state outlives the box while a port or a timer event still holds it;
// moving the stretch on makes them all stale, so the box is gone from the bus
// when its destructor returns.
Box::~Box() { unplug(); }

// No stretch means whatever stretch is current, so a test can talk straight to the box, but still
// only while it is OnBus.
bool Box::controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                          std::uint32_t& moved) {
    return impl_->transfer(std::nullopt, setup, data, length, moved);
}

// Bit 0x80 of byte 0 tells IN from OUT; wLength is little-endian in bytes 6..7; n is the smaller
// of wLength and the buffer, or 0 without a buffer. Example: wLength 64 with a 16-byte buffer
// gives n = 16. A transfer that is not answered (box not OnBus, or a stale stretch) is still
// numbered and logged and returns false with moved 0.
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
        // With logLimit 0 the record goes into a local that is thrown away, and the transfer is
        // counted as dropped.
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
            // Any answered transfer disarms run, so only the transfer that comes straight after
            // the arming sees it armed.
            const bool armed = im.runArmed;
            im.runArmed = false;
            const std::optional<Fault> fault = im.takeFault(number, in, setup[1]);
            // Acts like unplug: the cable is out, the phase is Off, the stretch moves on and the
            // transfer fails; the tree is told once the lock has been released.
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

// Does nothing while the cable is already in. The box starts as on power-up and becomes reachable
// once attach has placed it in the tree.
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

// Does nothing while the cable is out. Waiters are woken after attachment has been set to 0, so
// waitOffBus returns before the tree has finished removing the interface.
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

// Stays false between plug setting the cable and attach recording the attachment.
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

// Returns true at once when the box is already attached, and false when the timeout passes first.
bool Box::waitOnBus(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [this] { return impl_->attachment != 0; });
}

bool Box::waitOffBus(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [this] { return impl_->attachment == 0; });
}

// count is a total since the box was made, since restarts is never reset.
bool Box::waitForRestarts(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [this, count] { return impl_->restarts >= count; });
}

// Affects only later opens; an open that has already succeeded stays open.
void Box::setHeldElsewhere(bool held) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->held = held;
}

// Rotates the ring so the oldest record comes first: with logFirst 1 over [a, b, c] it gives b, c,
// a.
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

// Empties the ring and resets dropped; the transfer count, and with it fault numbering, carries
// on.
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

// Faults stay queued until transfer takes them through takeFault.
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

// Mode and interface do not change until the next start, but the reported versions follow the new
// bytes at once.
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

// Only rails 1, 3 and 5 exist; any other number throws and changes nothing.
void Box::setVcc(std::uint8_t rail, std::uint16_t millivolts) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    switch (rail) {
        case 1: impl_->vcc1 = millivolts; break;
        case 3: impl_->vcc3 = millivolts; break;
        case 5: impl_->vcc5 = millivolts; break;
        default: throw std::invalid_argument("the box has rails 1, 3 and 5");
    }
}

// The reference lives as long as the Box, and calls through it are not made under the box's mutex.
Targets& Box::targets() { return *impl_->targets; }

}  // namespace sim
