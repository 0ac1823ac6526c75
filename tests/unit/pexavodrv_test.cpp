// The kernel-driver library against simulated boxes that run the older code:
// finding them, their versions, the firmware write through the boot-loader,
// the restart onto WinUSB, and what the library refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/platform/win32.h"
#include "pexavo/sim/boot.h"
#include "pexavo/sim/box.h"
#include "pexavo/sim/flash.h"
#include "pexavodrv.h"
#include "pexavowin.h"
#include "probes.h"
#include "wait.h"

using testing_support::deviceCount;
using testing_support::waitUntil;

namespace {

// Makes a box whose firmware and boot-loader both run on the kernel driver, with firmware 01000001
// and boot-loader 01000002. Tests check the latter to tell which box they are reading. The
// instance string tells boxes apart.
sim::Box::Options kernelOptions(const std::string& instance = "KD&1") {
    sim::Box::Options options;
    options.instance = instance;
    options.firmwareVersion = sim::Version{0x01, 0x00, 0x00, 0x01};
    options.bootLoaderVersion = sim::Version{0x01, 0x00, 0x00, 0x02};
    options.kernelDriverFirmware = true;
    options.kernelDriverBootLoader = true;
    return options;
}

// Failing to reach the bus is an EXPECT here, so the test goes on and fails at its next check.
std::shared_ptr<sim::Box> plugged(const sim::Box::Options& options) {
    auto box = sim::Box::create(options);
    box->plug();
    EXPECT_TRUE(box->waitOnBus());
    return box;
}

// -1 stays if the call writes nothing. The call's own result is ignored.
int32_t boardCount() {
    int32_t count = -1;
    GetTestBoardCount(&count);
    return count;
}

// What the updater counts to tell whether the WinUSB driver is installed.
int classDevices(const GUID& setup_class) {
    // With DIGCF_PROFILE, a box that has been pulled is still counted, as WinUsbDriverClass shows.
    HDEVINFO set = SetupDiGetClassDevsA(&setup_class, nullptr, nullptr, DIGCF_PROFILE);
    if (set == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    // Walks member indices from 0 until the enumeration fails, so the first index that fails is
    // the count. cbSize must be set afresh before each call.
    for (;;) {
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (!SetupDiEnumDeviceInfo(set, static_cast<DWORD>(count), &info)) break;
        ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

// The sizes match General_GetVersion's four outputs. fill and allAre let a test see whether a
// failed call wrote any byte at all.
struct Versions {
    std::array<uint8_t, 3> id;
    std::array<uint8_t, 11> sn;
    std::array<uint8_t, 4> fw;
    std::array<uint8_t, 4> bl;
    void fill(uint8_t value) {
        id.fill(value);
        sn.fill(value);
        fw.fill(value);
        bl.fill(value);
    }
    bool allAre(uint8_t value) const {
        const auto is = [value](uint8_t b) { return b == value; };
        return std::all_of(id.begin(), id.end(), is) && std::all_of(sn.begin(), sn.end(), is) &&
               std::all_of(fw.begin(), fw.end(), is) && std::all_of(bl.begin(), bl.end(), is);
    }
};

// The default index 1 is the first listed box.
int32_t readVersions(Versions& v, uint16_t index = 1) {
    return General_GetVersion(v.id.data(), v.sn.data(), v.fw.data(), v.bl.data(), index);
}

// outOf is the data sent after the setup stage. setupOf is the 8-byte setup packet.
std::vector<uint8_t> outOf(const sim::Transfer& t) { return t.out; }
std::vector<uint8_t> setupOf(const sim::Transfer& t) { return {t.setup, t.setup + 8}; }

}  // namespace

TEST(KernelDriverBoxes, InitAndCountsFollowTheBus) {
    // Nothing on the bus, then a box on WinUSB only: this library reaches neither.
    EXPECT_NE(InitDevice(), 0);
    EXPECT_EQ(boardCount(), 0);
    sim::Box::Options winusb;
    winusb.instance = "WU&1";
    auto winusbBox = plugged(winusb);
    EXPECT_NE(InitDevice(), 0);
    int32_t count = -1;
    EXPECT_EQ(GetDeviceCount(&count), 0);
    EXPECT_EQ(count, 0);

    // A box that another process holds open is not reachable either.
    auto held = sim::Box::create(kernelOptions("KD&held"));
    // A box that another process holds open is on the bus, but it cannot be opened here.
    held->setHeldElsewhere(true);
    held->plug();
    ASSERT_TRUE(held->waitOnBus());
    EXPECT_NE(InitDevice(), 0);

    auto box = plugged(kernelOptions());
    // Taken before InitDevice, so the later check shows that exactly one handle was opened for the
    // box.
    const std::size_t filesBefore = platform::DeviceTree::instance().openFileHandles();
    EXPECT_EQ(InitDevice(), 0);
    EXPECT_EQ(GetDeviceCount(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(boardCount(), 1);
    // Counting again keeps the box's one handle rather than opening another.
    EXPECT_EQ(platform::DeviceTree::instance().openFileHandles(), filesBefore + 1);

    auto second = plugged(kernelOptions("KD&2"));
    // The second box is counted without another InitDevice, because counting enumerates again.
    EXPECT_EQ(boardCount(), 2);

    // A pulled box is released and the one behind it moves down to index 1.
    box->unplug();
    // Index 1 now reads the second box, whose boot-loader version comes from kernelOptions. Index
    // 2 lies past the end and gives 1.
    EXPECT_EQ(boardCount(), 1);
    Versions v{};
    ASSERT_EQ(readVersions(v, 1), 0);
    EXPECT_EQ(v.bl, (std::array<uint8_t, 4>{0x01, 0x00, 0x00, 0x02}));
    EXPECT_EQ(readVersions(v, 2), 1);
    second->unplug();
    EXPECT_EQ(boardCount(), 0);
    EXPECT_NE(InitDevice(), 0);
    // Once the boxes are gone, every handle they had opened is closed again.
    EXPECT_EQ(platform::DeviceTree::instance().openFileHandles(), filesBefore);
    // A null count pointer is refused with a nonzero result.
    EXPECT_NE(GetDeviceCount(nullptr), 0);
}

TEST(KernelDriverBoxes, VersionRecordInFourParts) {
    sim::Box::Options options = kernelOptions();
    // Every byte of the two versions differs, so a swapped or shifted part would show.
    options.firmwareVersion = sim::Version{0xF1, 0x92, 0x05, 0x11};
    options.bootLoaderVersion = sim::Version{0xB1, 0x00, 0x00, 0x07};
    auto box = plugged(options);
    ASSERT_EQ(InitDevice(), 0);
    // Clearing the log leaves only the version exchange in it.
    box->clearLog();

    Versions v{};
    ASSERT_EQ(readVersions(v), 0);
    EXPECT_EQ(v.id, (std::array<uint8_t, 3>{0x1E, 0x95, 0x41}));
    EXPECT_EQ(v.sn, options.mcuSerial);
    EXPECT_EQ(v.fw, *options.firmwareVersion);
    EXPECT_EQ(v.bl, options.bootLoaderVersion);

    const auto log = box->log();
    // Exactly two transfers: an OUT carrying two zero bytes, then an IN whose setup asks for 25
    // bytes. The last two setup bytes give the length, low byte first.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(setupOf(log[0]), (std::vector<uint8_t>{0x41, 0x00, 0, 0, 0, 0, 0x02, 0x00}));
    EXPECT_EQ(outOf(log[0]), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(setupOf(log[1]), (std::vector<uint8_t>{0xC1, 0x00, 0, 0, 0, 0, 25, 0x00}));
}

TEST(KernelDriverBoxes, FailedVersionReadLeavesBuffersUntouched) {
    auto box = plugged(kernelOptions());
    ASSERT_EQ(InitDevice(), 0);
    const struct {
        sim::Fault fault;
        int32_t result;
    } cases[] = {
        {sim::Fault::failOut(), 2},         {sim::Fault::failIn(), 3},
        {sim::Fault::shortIn(24), 3},       {sim::Fault::wrongFamilyEcho(), 4},
        {sim::Fault::wrongCommandEcho(), 4}, {sim::Fault::status(0x01), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault.kind));
        // Clears the previous case's fault before injecting this one.
        box->clearFaults();
        box->injectFault(c.fault);
        Versions v{};
        // Every output starts at 0xA5 and must still be 0xA5 afterwards, so a failed read writes
        // nothing, not even part of its result.
        v.fill(0xA5);
        EXPECT_EQ(readVersions(v), c.result);
        EXPECT_TRUE(v.allAre(0xA5));
    }
    // Once the faults are cleared, reading works again, so no fault left the box unusable.
    box->clearFaults();
    Versions v{};
    EXPECT_EQ(readVersions(v), 0);
}

TEST(KernelDriverBoxes, FirmwareWriteThenBackOnWinUsb) {
    auto box = plugged(kernelOptions());
    ASSERT_EQ(WUInitDevice(), 0);
    ASSERT_EQ(InitDevice(), 0);
    // The box is on the kernel driver, so the WinUSB setup class is empty.
    EXPECT_EQ(classDevices(sim::WinUsbDriverSetupClass), 0);

    // Into the boot-loader: flag, 50 ms, reset, 1000 ms; no count in between,
    // so the library has to find the restarted box by itself.
    EXPECT_EQ(Internal_SetResetFlag(1), 0);
    EXPECT_TRUE(box->resetFlag());
    platform::sleepScaled(50);
    General_ResetTestBoard(1);
    platform::sleepScaled(1000);
    // One restart brings the box up in its boot-loader, which the library finds without a new
    // count.
    ASSERT_TRUE(box->waitForRestarts(1));
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);

    uint8_t id[4] = {};
    ASSERT_EQ(BL_ReadDeviceID(id, 1), 0);
    // Only three bytes are written, so the fourth keeps its initial zero.
    EXPECT_EQ((std::vector<uint8_t>(id, id + 4)), (std::vector<uint8_t>{0x1E, 0x95, 0x41, 0x00}));
    ASSERT_EQ(BL_EraseFlash(1), 0);

    const sim::Version next = {0x02, 0x00, 0x00, 0x05};
    const sim::Image image = sim::makeFirmwareImage(next);
    int written = 0;
    // Walks the first 0x8000 bytes in 1024-byte blocks, 32 in all. Blocks that are all 0xFF are
    // skipped. The whole-flash check below then requires that erasing left them 0xFF.
    for (uint32_t address = 0; address < 0x8000; address += 0x400) {
        const uint8_t* block = image.data() + address;
        if (std::all_of(block, block + 0x400, [](uint8_t b) { return b == 0xFF; })) continue;
        // address stays below 0x8000, so it fits in 16 bits.
        const auto at = static_cast<uint16_t>(address);
        ASSERT_EQ(BL_WriteFlashBytes(at, 1024, block, 1), 0) << address;
        // A scaled pause after each write, before the block is read back.
        platform::sleepScaled(200);
        std::vector<uint8_t> back(1024, 0xFF);
        ASSERT_EQ(BL_ReadFlashBytes(at, 1024, back.data(), 1), 0) << address;
        ASSERT_TRUE(std::equal(back.begin(), back.end(), block)) << address;
        ++written;
    }
    // At least two blocks held something other than 0xFF and were written.
    EXPECT_GT(written, 1);
    const sim::Image flash = box->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x8000, flash.begin()));

    // The re-attach wait: reset (refused by the boot-loader) and run, with the
    // board count as the index, until the box is listed on WinUSB.
    int32_t winusb = 0;
    // On each try this stops once WinUSB lists a box. Otherwise it takes the last board, using the
    // board count as the index, resets it and tells it to run its firmware, with scaled waits. It
    // then returns false so that waitUntil tries again.
    ASSERT_TRUE(waitUntil([&] {
        WUGetDeviceCount(&winusb);
        if (winusb != 0) return true;
        int32_t boards = 0;
        GetTestBoardCount(&boards);
        if (boards != 0) {
            const auto index = static_cast<uint16_t>(boards);
            General_ResetTestBoard(index);
            platform::sleepScaled(300);
            BL_RunFW(index);
            platform::sleepScaled(1000);
        }
        platform::sleepScaled(100);
        return false;
    }));
    EXPECT_EQ(winusb, 1);
    // The box is present once, under the box interface, and no longer on the kernel driver. The
    // kernel-driver library therefore counts nothing and InitDevice fails.
    EXPECT_EQ(platform::DeviceTree::instance().present(sim::BoxInterfaceGuid).size(), 1u);
    EXPECT_FALSE(box->onKernelDriver());
    EXPECT_EQ(boardCount(), 0);
    EXPECT_NE(InitDevice(), 0);

    uint8_t mcu[3], sn[11], fw[4], bl[4];
    // The firmware version read through WinUSB is the version built into the written image.
    ASSERT_EQ(WUGeneral_GetVersion(mcu, sn, fw, bl, 1), 0);
    EXPECT_EQ((sim::Version{fw[0], fw[1], fw[2], fw[3]}), next);
    // The box came up on WinUSB, so the machine now has its driver.
    EXPECT_EQ(classDevices(sim::WinUsbDriverSetupClass), 1);
}

TEST(KernelDriverBoxes, BlockWireAndRunCommand) {
    sim::Box::Options options = kernelOptions();
    options.mode = sim::Mode::BootLoader;
    auto box = plugged(options);
    // The box starts in its boot-loader, so the boot-loader commands are answered.
    ASSERT_EQ(InitDevice(), 0);
    box->clearLog();

    // The device ID: exactly three bytes, the fourth keeps what it held.
    uint8_t id[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(BL_ReadDeviceID(id, 1), 0);
    EXPECT_EQ((std::vector<uint8_t>(id, id + 4)), (std::vector<uint8_t>{0x1E, 0x95, 0x41, 0xAA}));
    auto log = box->log();
    // Two command OUTs come first, then an IN whose setup asks for 3 bytes.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(outOf(log[0]), (std::vector<uint8_t>{0x06, 0x03, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(outOf(log[1]), (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(setupOf(log[2]), (std::vector<uint8_t>{0xC1, 0x01, 0, 0, 0, 0, 3, 0}));

    // A block write: the range of 1024 bytes, zeros up to byte 64, the data.
    box->clearLog();
    std::vector<uint8_t> block(1024);
    // Multiplying by 7 wraps modulo 256, so neighbouring bytes differ and a shifted copy would
    // show.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(BL_WriteFlashBytes(0x4000, 1024, block.data(), 1), 0);
    log = box->log();
    // One command transfer, then one data OUT of a 64-byte header followed by the 1024 data bytes.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(outOf(log[0]), (std::vector<uint8_t>{0x06, 0x03, 0x00, 0x00, 0x00, 0x00}));
    ASSERT_EQ(log[1].out.size(), 64u + 1024u);
    EXPECT_EQ((std::vector<uint8_t>(log[1].out.begin(), log[1].out.begin() + 6)),
              (std::vector<uint8_t>{0x01, 0x00, 0x40, 0x00, 0x43, 0xFF}));
    // Bytes 6 to 63 of the header must all be zero.
    EXPECT_TRUE(std::all_of(log[1].out.begin() + 6, log[1].out.begin() + 64, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), log[1].out.begin() + 64));

    // Run: the command, then an OUT without data; the box starts its (older)
    // firmware and is reached again at index 1 without a count in between.
    box->clearLog();
    // Run sends a command and then an OUT without data. The box restarts into firmware and is
    // reached again at index 1.
    ASSERT_EQ(BL_Run(1), 0);
    log = box->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(outOf(log[0]), (std::vector<uint8_t>{0x04, 0x03, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(setupOf(log[1]), (std::vector<uint8_t>{0x41, 0x01, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(box->waitForRestarts(1));
    ASSERT_TRUE(waitUntil([&] { return box->onBus(); }));
    EXPECT_EQ(box->mode(), sim::Mode::Firmware);
    Versions v{};
    EXPECT_EQ(readVersions(v), 0);

    // The firmware refuses the boot-loader's operations; nothing is written.
    uint8_t again[3] = {0x11, 0x22, 0x33};
    // Firmware refuses the boot-loader's read with 2, and the caller's three bytes stay as they
    // were.
    EXPECT_EQ(BL_ReadDeviceID(again, 1), 2);
    EXPECT_EQ((std::vector<uint8_t>(again, again + 3)), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_NE(BL_RunFW(1), 0);
}

TEST(KernelDriverBoxes, FailedReadsLeaveTheBufferUntouched) {
    sim::Box::Options options = kernelOptions();
    options.mode = sim::Mode::BootLoader;
    auto box = plugged(options);
    ASSERT_EQ(InitDevice(), 0);
    const struct {
        sim::Fault fault;
        int32_t result;
    } cases[] = {
        {sim::Fault::failOut(), 2},
        {sim::Fault::failIn(), 3},
        // A block that stops short is no block: the caller relies on all of it.
        {sim::Fault::shortIn(1000), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault.kind));
        box->clearFaults();
        box->injectFault(c.fault);
        // Prefilled with 0x5A. Whatever the fault, no byte may change.
        std::vector<uint8_t> buffer(1024, 0x5A);
        EXPECT_EQ(BL_ReadFlashBytes(0x0000, 1024, buffer.data(), 1), c.result);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x5A; }));
    }
}

TEST(KernelDriverBoxes, RefusedBeforeAnythingIsSent) {
    sim::Box::Options options = kernelOptions();
    options.mode = sim::Mode::BootLoader;
    auto box = plugged(options);
    ASSERT_EQ(InitDevice(), 0);
    box->clearLog();

    // Holds 1025 bytes, so the oversized count below stays inside the buffer.
    std::vector<uint8_t> buffer(1025, 0x5A);
    // One zeroed array serves as all four version outputs, and it must still be all zero at the
    // end.
    uint8_t part[11] = {};
    const struct {
        const char* name;
        std::function<int32_t(uint16_t)> call;
    } perBox[] = {
        {"General_GetVersion", [&](uint16_t i) { return General_GetVersion(part, part, part, part, i); }},
        {"Internal_SetResetFlag", [](uint16_t i) { return Internal_SetResetFlag(i); }},
        {"General_ResetTestBoard", [](uint16_t i) { return General_ResetTestBoard(i); }},
        {"BL_ReadDeviceID", [&](uint16_t i) { return BL_ReadDeviceID(buffer.data(), i); }},
        {"BL_EraseFlash", [](uint16_t i) { return BL_EraseFlash(i); }},
        {"BL_WriteFlashBytes", [&](uint16_t i) { return BL_WriteFlashBytes(0, 1024, buffer.data(), i); }},
        {"BL_ReadFlashBytes", [&](uint16_t i) { return BL_ReadFlashBytes(0, 1024, buffer.data(), i); }},
        {"BL_Run", [](uint16_t i) { return BL_Run(i); }},
        {"BL_RunFW", [](uint16_t i) { return BL_RunFW(i); }},
    };
    for (const auto& c : perBox) {
        SCOPED_TRACE(c.name);
        // With one box listed, indices 0, 2 and 0xFFFF are all out of range and give 1.
        EXPECT_EQ(c.call(0), 1);
        EXPECT_EQ(c.call(2), 1);
        EXPECT_EQ(c.call(0xFFFF), 1);
    }

    // Counts beyond a block, empty ranges and missing buffers, whatever the index.
    for (uint16_t index : {uint16_t{1}, uint16_t{0}}) {
        EXPECT_EQ(BL_WriteFlashBytes(0, 1025, buffer.data(), index), 32);
        EXPECT_EQ(BL_ReadFlashBytes(0, 1025, buffer.data(), index), 32);
        // 0xFFFF is larger than a block, like 1025.
        EXPECT_EQ(BL_ReadFlashBytes(0, 0xFFFF, buffer.data(), index), 32);
        EXPECT_EQ(BL_WriteFlashBytes(0, 0, buffer.data(), index), 32);
        EXPECT_EQ(BL_ReadFlashBytes(0, 0, buffer.data(), index), 32);
        EXPECT_EQ(BL_WriteFlashBytes(0, 1024, nullptr, index), 32);
        EXPECT_EQ(BL_ReadFlashBytes(0, 1024, nullptr, index), 32);
        EXPECT_EQ(BL_ReadDeviceID(nullptr, index), 32);
        EXPECT_EQ(General_GetVersion(part, nullptr, part, part, index), 32);
    }
    // An empty log shows that every refusal happened before any transfer. The buffers are
    // untouched too.
    EXPECT_TRUE(box->log().empty());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(std::all_of(part, part + 11, [](uint8_t b) { return b == 0; }));
}

TEST(WinUsbDriverClass, BoxesOnWinUsbJoinItUnlessTheDriverIsMissing) {
    EXPECT_EQ(classDevices(sim::WinUsbDriverSetupClass), 0);

    // A box that runs the older code never shows up on WinUSB.
    auto kernelBox = plugged(kernelOptions());
    // A box that runs the older code stays on the kernel driver, so the class stays empty.
    EXPECT_EQ(classDevices(sim::WinUsbDriverSetupClass), 0);

    sim::Box::Options missing;
    missing.instance = "WU&nodriver";
    missing.winUsbDriverInstalled = false;
    // A box on WinUSB whose driver is not installed does not join the class.
    auto bare = plugged(missing);
    EXPECT_EQ(classDevices(sim::WinUsbDriverSetupClass), 0);

    sim::Box::Options installed;
    installed.instance = "WU&driver";
    auto box = plugged(installed);
    EXPECT_EQ(classDevices(sim::WinUsbDriverSetupClass), 1);
    // The profile keeps the device when it is pulled, and once only when it is back.
    box->unplug();
    // After the box is pulled the class still holds it. When it comes back it is counted once, not
    // twice.
    EXPECT_EQ(classDevices(sim::WinUsbDriverSetupClass), 1);
    box->plug();
    ASSERT_TRUE(box->waitOnBus());
    EXPECT_EQ(classDevices(sim::WinUsbDriverSetupClass), 1);
}

TEST(WinUsbDriverClass, BoxDescriptionKey) {
    // The key defaults to installed when it is absent, accepts only 0 or 1, and throws
    // std::invalid_argument for anything else.
    EXPECT_TRUE(sim::parseBoxDescriptions("fw=01000001").at(0).options.winUsbDriverInstalled);
    EXPECT_FALSE(sim::parseBoxDescriptions("winusbdriver=0").at(0).options.winUsbDriverInstalled);
    EXPECT_TRUE(sim::parseBoxDescriptions("winusbdriver=1").at(0).options.winUsbDriverInstalled);
    EXPECT_THROW(sim::parseBoxDescriptions("winusbdriver=yes"), std::invalid_argument);
}
