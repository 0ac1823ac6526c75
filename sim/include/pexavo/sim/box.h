// A simulated Pexavo box on the simulated USB bus.
//
// The box answers vendor control transfers on endpoint 0 the way the real box
// does:
//
//  * request 0, the framed command protocol: an OUT (0x41) carries family,
//    command and parameters; the next IN (0xC1) returns family echo, command
//    echo, status and data of what that OUT produced. The box answers it while
//    its firmware runs. Families General (0x00) and Internal (0xC8) are the
//    box's own; families 0x01..0x05 go to its Targets.
//  * request 1, the block protocol: the boot-loader answers the BL operations,
//    the running firmware the FW operations (BL byte + 0x10). A box in its
//    boot-loader answers nothing else.
//
// Decisions the real box leaves open, as this one makes them:
//
//  * Status bytes: 0x00 done, 0x01 unknown command, 0x02 bad or missing
//    parameter. General 2 is two commands told apart by length: with a rail
//    byte it reads a supply voltage (rails 1, 3, 5; millivolts), without one it
//    is the older way to set the reset flag.
//  * A framed IN is answered once with the reply of the last framed OUT; an IN
//    with no reply waiting (none sent yet, already taken, or after a reset)
//    stalls: the transfer fails and moves nothing. An IN that fails before
//    moving a byte leaves the reply waiting. An IN asking for more bytes than
//    the reply has gets the reply (a short transfer); one asking fewer gets the
//    first bytes.
//  * A block IN returns the range of the last read-range command, once; at most
//    the bytes asked for and at most the range's length. Without a pending read
//    it stalls. A range runs from start to end inclusive, wrapping at 0xFFFF,
//    so an end below the start wraps around the top.
//  * Transfers of the wrong kind stall: framed transfers to the boot-loader,
//    BL operations to the firmware (the updater's run command to a box that
//    already runs its firmware fails and changes nothing), unknown operations,
//    commands shorter than 6 bytes (a program command shorter than 64), and any
//    request other than vendor 0/1.
//  * Programming flash through the boot-loader only clears bits (new = old AND
//    data); through the firmware it rewrites the 256-byte pages it touches,
//    keeping the bytes of those pages outside the range. EEPROM bytes are
//    simply replaced. The device-ID unit is read-only: writes are ignored.
//  * Erase flash erases the other program's section, never the running one's
//    own: the boot-loader erases the application section 0x0000..0x7FFF, the
//    firmware the boot section 0x8000..0xFFFF. Erase device does the same and
//    erases the EEPROM too. Serial numbers and the reset flag are kept apart
//    from both and survive every erase.
//  * Run application (04 03) arms the start; the zero-length OUT that must
//    follow it starts the firmware. Any other transfer in between disarms it; a
//    zero-length OUT without it does nothing.
//  * Starting up: after reset the box comes back in its boot-loader when the
//    reset flag was set or the flash holds no firmware, else in its firmware;
//    after run in its firmware when the flash holds one, else in its
//    boot-loader again. plug() is a power-up: as a reset, and also in the
//    boot-loader when Options::mode asks for it. Entering the boot-loader
//    clears the reset flag. Every start selects memory unit 0, drops pending
//    replies and reads, and clears the number display, LEDs and CSFP mode.
//  * Leaving the bus: after the reset or run command the box stops answering
//    (every transfer fails), leaves the bus Options::leaveDelayMs later and
//    comes back Options::offBusMs after that, both under the platform time
//    scale. Each return is a new plug of the device tree: handles opened on an
//    earlier attachment are stale.
//  * Older firmware: code whose marker byte (see flash.h) says so is reached
//    only through the kernel driver: while it runs the box is plugged under
//    KernelDriverInterfaceGuid at kernelDriverPath(instance), speaking the same
//    protocol.
//
// Transfers may come from any thread and are taken one at a time; plug(),
// unplug() and the readers below may be called from any thread too. The box
// never holds its own lock while it calls into the device tree.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/win32.h"
#include "pexavo/sim/api.h"
#include "pexavo/sim/flash.h"
#include "pexavo/sim/targets.h"

namespace sim {

// {423980E8-E1C8-407C-8D5E-AAA9BFF390E3}, the box's WinUSB interface class.
PEXAVO_SIM_API extern const GUID BoxInterfaceGuid;
// {6B1F3A52-0C94-4E7D-9A38-5D2E71C4B0A9}, the interface class under which the
// kernel driver offers a box that runs code of the older kind.
PEXAVO_SIM_API extern const GUID KernelDriverInterfaceGuid;
// {88BAE032-5A81-49F0-BC3D-A4FF138216D6}, the setup class of the devices the
// WinUSB driver was installed for. A box joins it the first time it comes on
// the bus under BoxInterfaceGuid, unless BoxOptions::winUsbDriverInstalled is
// false.
PEXAVO_SIM_API extern const GUID WinUsbDriverSetupClass;

// "\\?\usb#vid_04d8&pid_ed1e#" + instance + "#{423980e8-e1c8-407c-8d5e-aaa9bff390e3}"
PEXAVO_SIM_API std::string boxPath(const std::string& instance);
// The same device field with the kernel-driver interface class.
PEXAVO_SIM_API std::string kernelDriverPath(const std::string& instance);
// Lower-case "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
PEXAVO_SIM_API std::string guidText(const GUID& guid);

// Plugs an interface that is not a working box (another path or product id,
// an odd length, ...); every transfer on it fails. Returns the attachment id,
// for platform::DeviceTree::unplug.
PEXAVO_SIM_API std::uint64_t plugRawInterface(const std::string& path, const GUID& guid = BoxInterfaceGuid);

constexpr std::uint8_t StatusOk = 0x00;
constexpr std::uint8_t StatusUnknownCommand = 0x01;
constexpr std::uint8_t StatusBadParameter = 0x02;

// One control transfer as it reached the box.
struct Transfer {
    std::uint8_t setup[8] = {};
    std::vector<std::uint8_t> out;  // data sent to the box
    std::vector<std::uint8_t> in;   // data the box returned
    bool ok = false;
    std::uint32_t moved = 0;
    std::thread::id thread;
};

// A one-shot fault. Each transfer takes at most one fault: the first queued
// one that applies to it. A fault bound to a transfer number (atTransfer)
// applies to that transfer only, and stays queued when the transfer is not of
// its kind or the box does not answer it.
struct PEXAVO_SIM_API Fault {
    enum class Kind {
        FailOut,           // next OUT fails; count bytes moved (0: the box never saw it,
                           // else it acted on the command but the handshake failed)
        FailIn,            // next IN fails; count bytes delivered first (0: reply stays waiting)
        ShortIn,           // next IN succeeds but delivers at most count bytes
        WrongFamilyEcho,   // next framed reply: family echo XOR 0x80
        WrongCommandEcho,  // next framed reply: command echo XOR 0x80
        Status,            // next framed reply: status byte = value
        CorruptReadBack,   // next block IN with data: byte `count` (if delivered) XOR value
        UnplugDuringTransfer,  // next transfer: the box is pulled mid-transfer, which fails
    };
    Kind kind = Kind::FailOut;
    std::uint32_t count = 0;
    std::uint8_t value = 0;
    // The number of the transfer it waits for (Box::transfers() counts them), or any.
    std::optional<std::uint64_t> transfer;

    // This fault, bound to the transfer numbered `number`.
    Fault atTransfer(std::uint64_t number) const;

    static Fault failOut(std::uint32_t moved = 0);
    static Fault failIn(std::uint32_t moved = 0);
    static Fault shortIn(std::uint32_t delivered);
    static Fault wrongFamilyEcho();
    static Fault wrongCommandEcho();
    static Fault status(std::uint8_t status);
    static Fault corruptReadBack(std::uint32_t offset = 0, std::uint8_t mask = 0x01);
    static Fault unplugDuringTransfer();
};

// What the box's microcontroller runs.
enum class Mode { BootLoader, Firmware };

// Where a box's cable goes: the platform's device tree unless a test puts the
// box behind another bus (a mocked usbfs node, say).
class PEXAVO_SIM_API Socket {
public:
    virtual ~Socket();
    // The box comes on the bus under `guid` and `path`; returns the id that
    // unplug takes.
    virtual std::uint64_t plug(const GUID& guid, const std::string& path,
                               std::shared_ptr<platform::UsbDevice> device) = 0;
    virtual void unplug(std::uint64_t id) = 0;
    // The machine installs the WinUSB driver for the box.
    virtual void installDriver(const std::string& instance) = 0;
};
// The platform's device tree as a socket.
PEXAVO_SIM_API Socket& treeSocket();

// How a box is made; Box::Options.
struct BoxOptions {
    std::string instance = "6&1a2b3c4d&0&1";
    // What the box runs after plug(); Firmware falls back to the boot-loader
    // when the flash holds no firmware.
    Mode mode = Mode::Firmware;
    // The whole flash (FlashSize bytes). Empty: built from the images of the
    // versions and drivers below (combineImages of makeFirmwareImage and
    // makeBootLoaderImage).
    Image flash;
    std::optional<Version> firmwareVersion = Version{0x01, 0x00, 0x00, 0x01};  // nullopt: no firmware
    Version bootLoaderVersion = {0x01, 0x00, 0x00, 0x01};
    bool kernelDriverFirmware = false;
    bool kernelDriverBootLoader = false;
    // The machine has the WinUSB driver for this box (WinUsbDriverSetupClass).
    bool winUsbDriverInstalled = true;
    // EEPROM contents (at most EepromSize bytes, the rest FF). Empty: erased.
    std::vector<std::uint8_t> eeprom;
    // Device ID of the microcontroller: memory unit 2 of the block protocol and
    // the first field of the version record.
    DeviceId deviceId = {0x1E, 0x95, 0x41};
    std::array<std::uint8_t, 11> mcuSerial = {0x50, 0x58, 0x56, 0x31, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31};
    std::array<std::uint8_t, 8> boxSerial = {0x42, 0x58, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31};
    std::array<std::uint8_t, 16> externalSerial = {};
    // Supply rails 1, 3 and 5, in millivolts.
    std::uint16_t vcc1 = 3300;
    std::uint16_t vcc3 = 3300;
    std::uint16_t vcc5 = 5000;
    // Restart timing, in milliseconds of system time (scaled).
    std::uint32_t leaveDelayMs = 20;
    std::uint32_t offBusMs = 600;
    // The transfer log keeps the last logLimit transfers; older ones are
    // dropped and counted, so a box that runs for days holds a bounded log.
    std::size_t logLimit = 8192;
    // Null: the platform's device tree.
    std::shared_ptr<Socket> socket;
};

class PEXAVO_SIM_API Box : public platform::UsbDevice, public std::enable_shared_from_this<Box> {
public:
    using Options = BoxOptions;

    static std::shared_ptr<Box> create(Options options = {});
    ~Box() override;
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    // The box's end of a transfer on its current attachment. Fails, moving
    // nothing, while the box is not on the bus or is about to leave it.
    bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override;

    // The cable: plug() powers the box up and puts it on the bus; unplug() takes
    // it off at once and cancels a restart in progress. plugged() tells whether
    // the cable is in, also while the box is off the bus during a restart.
    void plug();
    void unplug();
    bool plugged() const;
    // On the bus right now: its interface is in the device tree.
    bool onBus() const;
    // The current attachment id; 0 while off the bus.
    std::uint64_t attachment() const;

    const std::string& instance() const;
    // The WinUSB interface path, boxPath(instance()).
    const std::string& path() const;
    // The interface path while older code runs, kernelDriverPath(instance()).
    const std::string& kernelPath() const;
    // Where the running code puts the box: BoxInterfaceGuid or KernelDriverInterfaceGuid.
    bool onKernelDriver() const;
    Mode mode() const;

    // Number of times the box has come back on the bus after a reset or run.
    std::size_t restarts() const;
    // Generous real-time deadlines for tests; true when the state was reached.
    bool waitOnBus(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitOffBus(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForRestarts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // CreateFileA on the box fails, as when another process holds it; kept
    // across restarts.
    void setHeldElsewhere(bool held);

    // The transfers since the last clearLog(), oldest first: at most
    // Options::logLimit of them, the latest ones.
    std::vector<Transfer> log() const;
    // Transfers dropped from the front of the log since the last clearLog().
    std::size_t droppedTransfers() const;
    void clearLog();
    // Transfers that reached the box since it was made, answered or not: the
    // next transfer is numbered transfers().
    std::uint64_t transfers() const;

    void injectFault(const Fault& fault);
    std::size_t pendingFaults() const;
    void clearFaults();

    // Exchanges that another thread tore apart: a range command whose unit
    // selection came from another thread or had another thread's transfer after
    // it, and a framed reply or block read taken by another thread than the one
    // that asked for it.
    std::size_t tornExchanges() const;

    // Memories, as they are now.
    Image flash() const;
    void loadFlash(const Image& image);  // FlashSize bytes
    std::vector<std::uint8_t> eeprom() const;
    Version firmwareVersion() const;
    Version bootLoaderVersion() const;
    MemoryUnit selectedUnit() const;

    // State the General and Internal commands set and read.
    bool resetFlag() const;
    std::uint8_t csfpMode() const;
    std::uint8_t numberDisplay() const;
    std::optional<std::uint8_t> led(std::uint8_t number) const;
    std::array<std::uint8_t, 8> boxSerial() const;
    std::array<std::uint8_t, 16> externalSerial() const;
    void setVcc(std::uint8_t rail, std::uint16_t millivolts);

    Targets& targets();

private:
    explicit Box(Options options);
    struct Impl;
    class Port;
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim
