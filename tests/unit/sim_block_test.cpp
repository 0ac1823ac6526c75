// The block protocol of a simulated box: how its boot-loader and its firmware
// program, read and erase flash, EEPROM and the device ID.
#include <gtest/gtest.h>

#include "pexavo/sim/box.h"
#include "sim_protocol.h"

using sim_support::BootLoaderOps;
using sim_support::Block;
using sim_support::blockCommand;
using sim_support::Bytes;
using sim_support::FirmwareOps;
using sim_support::programRange;
using sim_support::readRange;
using sim_support::readUnit;
using sim_support::selectUnit;
using sim_support::sendOut;
using sim_support::takeIn;
using sim_support::writeUnit;

namespace {

// Unit numbers passed to selectUnit. Unit 3 is refused, as SelectedUnitIsKeptBetweenTransfers
// shows.
constexpr std::uint8_t FlashUnit = 0;
constexpr std::uint8_t EepromUnit = 1;
constexpr std::uint8_t IdUnit = 2;

// Uses EXPECT rather than ASSERT because it returns a value. A box in the wrong mode still comes
// back, and the test goes on.
std::shared_ptr<sim::Box> plugged(sim::Mode mode, sim::DeviceId id = {0x1E, 0x95, 0x41}) {
    sim::Box::Options options;
    options.mode = mode;
    options.deviceId = id;
    auto box = sim::Box::create(options);
    box->plug();
    EXPECT_EQ(box->mode(), mode);
    return box;
}

// Copies count bytes starting at from. The caller keeps from + count within the image.
Bytes range(const sim::Image& flash, std::size_t from, std::size_t count) {
    return Bytes(flash.begin() + static_cast<std::ptrdiff_t>(from),
                 flash.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// The same unit numbers work in both modes. Only the operation family in ops changes.
TEST(BlockProtocol, DeviceIdInBothModes) {
    for (auto mode : {sim::Mode::BootLoader, sim::Mode::Firmware}) {
        const std::uint8_t ops = mode == sim::Mode::BootLoader ? BootLoaderOps : FirmwareOps;
        auto box = plugged(mode, {0x1E, 0x94, 0x41});
        const auto id = readUnit(*box, ops, IdUnit, 0, 3);
        EXPECT_TRUE(id.ok);
        EXPECT_EQ(id.data, (Bytes{0x1E, 0x94, 0x41}));
        // Past its three bytes the unit reads erased, and writes to it are ignored.
        EXPECT_EQ(readUnit(*box, ops, IdUnit, 1, 4).data, (Bytes{0x94, 0x41, 0xFF, 0xFF}));
        // Writing to the ID unit reports success but changes nothing, as the next read shows.
        EXPECT_TRUE(writeUnit(*box, ops, IdUnit, 0, {0, 0, 0}));
        EXPECT_EQ(readUnit(*box, ops, IdUnit, 0, 3).data, (Bytes{0x1E, 0x94, 0x41}));
    }
}

TEST(BlockProtocol, BootLoaderProgrammingOnlyClearsBits) {
    auto box = plugged(sim::Mode::BootLoader);
    // Erases the flash so that the programmed bytes start from 0xFF.
    ASSERT_TRUE(blockCommand(*box, 0x04, 0x01));  // erase flash
    ASSERT_TRUE(writeUnit(*box, BootLoaderOps, FlashUnit, 0x1000, {0xF0, 0x0F, 0xAA}));
    EXPECT_EQ(readUnit(*box, BootLoaderOps, FlashUnit, 0x1000, 3).data, (Bytes{0xF0, 0x0F, 0xAA}));

    // Over unerased data the result is old AND new, which reads back wrong.
    ASSERT_TRUE(writeUnit(*box, BootLoaderOps, FlashUnit, 0x1000, {0x0F, 0xFF, 0x55}));
    // Each byte is old AND new: 0xF0&0x0F=0x00, 0x0F&0xFF=0x0F and 0xAA&0x55=0x00.
    EXPECT_EQ(readUnit(*box, BootLoaderOps, FlashUnit, 0x1000, 3).data, (Bytes{0x00, 0x0F, 0x00}));

    // After an erase the same write reads back right.
    ASSERT_TRUE(blockCommand(*box, 0x04, 0x01));
    ASSERT_TRUE(writeUnit(*box, BootLoaderOps, FlashUnit, 0x1000, {0x0F, 0xFF, 0x55}));
    EXPECT_EQ(readUnit(*box, BootLoaderOps, FlashUnit, 0x1000, 3).data, (Bytes{0x0F, 0xFF, 0x55}));
}

TEST(BlockProtocol, FirmwareRewritesPages) {
    auto box = plugged(sim::Mode::Firmware);
    const auto before = box->flash();
    Bytes page(256);
    // Each byte of the page differs from the others, so a shift or a misplaced write would show.
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(writeUnit(*box, FirmwareOps, FlashUnit, 0x8000, page));
    EXPECT_EQ(readUnit(*box, FirmwareOps, FlashUnit, 0x8000, 256).data, page);

    // Writing over programmed data needs no erase through the firmware, and the
    // rest of a page that a short write touches keeps its bytes.
    ASSERT_TRUE(writeUnit(*box, FirmwareOps, FlashUnit, 0x8010, {0xFF, 0xFF}));
    Bytes expected = page;
    // The firmware replaces bytes, so 0xFF may follow programmed data, which the boot-loader's AND
    // could not produce.
    expected[0x10] = expected[0x11] = 0xFF;
    EXPECT_EQ(readUnit(*box, FirmwareOps, FlashUnit, 0x8000, 256).data, expected);
    const auto after = box->flash();
    // The pages on both sides of 0x8000's page are compared with the flash from before to show
    // that the writes stayed within their page.
    EXPECT_EQ(range(after, 0x7F00, 0x100), range(before, 0x7F00, 0x100));
    EXPECT_EQ(range(after, 0x8100, 0x100), range(before, 0x8100, 0x100));
}

// The boot-loader erases 0x0000 to 0x7FFF and the firmware erases 0x8000 to 0xFFFF. Each leaves
// its own half and the EEPROM alone, while erasing the device also clears the EEPROM.
TEST(BlockProtocol, EachSideErasesTheOthersSection) {
    auto boot = plugged(sim::Mode::BootLoader);
    const auto original = boot->flash();
    ASSERT_TRUE(writeUnit(*boot, BootLoaderOps, EepromUnit, 0x10, {1, 2, 3}));
    ASSERT_TRUE(blockCommand(*boot, 0x04, 0x01));  // erase flash
    auto flash = boot->flash();
    EXPECT_EQ(range(flash, 0, 0x8000), Bytes(0x8000, 0xFF));
    EXPECT_EQ(range(flash, 0x8000, 0x8000), range(original, 0x8000, 0x8000)) << "the boot-loader keeps itself";
    EXPECT_EQ(range(boot->eeprom(), 0x10, 3), (Bytes{1, 2, 3})) << "erase flash leaves the EEPROM";
    // After the boot-loader's erase, the flash no longer counts as holding a firmware.
    EXPECT_FALSE(sim::holdsFirmware(flash));
    ASSERT_TRUE(blockCommand(*boot, 0x04, 0x00));  // erase device
    EXPECT_EQ(boot->eeprom(), Bytes(sim::EepromSize, 0xFF));

    auto running = plugged(sim::Mode::Firmware);
    const auto firmware = running->flash();
    ASSERT_TRUE(writeUnit(*running, FirmwareOps, EepromUnit, 0x20, {9}));
    // The firmware's family uses its own codes: 0x14 in place of 0x04, with sub-codes 0x11 and
    // 0x10.
    ASSERT_TRUE(blockCommand(*running, 0x14, 0x11));  // erase flash
    flash = running->flash();
    EXPECT_EQ(range(flash, 0, 0x8000), range(firmware, 0, 0x8000)) << "the firmware keeps itself";
    EXPECT_EQ(range(flash, 0x8000, 0x8000), Bytes(0x8000, 0xFF));
    EXPECT_EQ(running->eeprom()[0x20], 9);
    ASSERT_TRUE(blockCommand(*running, 0x14, 0x10));  // erase device
    EXPECT_EQ(running->eeprom(), Bytes(sim::EepromSize, 0xFF));
}

TEST(BlockProtocol, EepromBytesAreReplacedInBothModes) {
    for (auto mode : {sim::Mode::BootLoader, sim::Mode::Firmware}) {
        const std::uint8_t ops = mode == sim::Mode::BootLoader ? BootLoaderOps : FirmwareOps;
        auto box = plugged(mode);
        ASSERT_TRUE(writeUnit(*box, ops, EepromUnit, 0x100, {0x12, 0x34}));
        // Unlike flash through the boot-loader, EEPROM bytes are replaced, not ANDed, so 0x21 0x43
        // reads back exactly.
        ASSERT_TRUE(writeUnit(*box, ops, EepromUnit, 0x100, {0x21, 0x43}));
        EXPECT_EQ(readUnit(*box, ops, EepromUnit, 0x100, 2).data, (Bytes{0x21, 0x43}));
        // Addresses wrap at the size of the EEPROM.
        EXPECT_EQ(readUnit(*box, ops, EepromUnit, static_cast<std::uint16_t>(0x100 + sim::EepromSize), 2).data,
                  (Bytes{0x21, 0x43}));
    }
}

TEST(BlockProtocol, SelectedUnitIsKeptBetweenTransfers) {
    auto box = plugged(sim::Mode::BootLoader);
    const auto flash = box->flash();
    ASSERT_TRUE(selectUnit(*box, BootLoaderOps, IdUnit));
    EXPECT_EQ(box->selectedUnit(), sim::MemoryUnit::DeviceId);
    // Range commands act on the unit selected last, however many come.
    EXPECT_EQ(readRange(*box, BootLoaderOps, 0, 3).data, (Bytes{0x1E, 0x95, 0x41}));
    EXPECT_EQ(readRange(*box, BootLoaderOps, 0, 3).data, (Bytes{0x1E, 0x95, 0x41}));

    ASSERT_TRUE(selectUnit(*box, BootLoaderOps, EepromUnit));
    // With the EEPROM selected, a range program writes the EEPROM and leaves the flash as it was.
    ASSERT_TRUE(programRange(*box, BootLoaderOps, 0, {0x77}));
    EXPECT_EQ(box->eeprom()[0], 0x77);
    EXPECT_EQ(box->flash(), flash) << "flash untouched";

    // A refused selection keeps the unit selected before it.
    EXPECT_FALSE(selectUnit(*box, BootLoaderOps, 3)) << "no such unit";
    EXPECT_EQ(box->selectedUnit(), sim::MemoryUnit::Eeprom);
}

TEST(BlockProtocol, RangesWrapAndCountZero) {
    auto box = plugged(sim::Mode::Firmware);
    // 0xFF00..0x00FF: 512 bytes, through the top of the address space.
    Bytes data(512);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3);
    // Starting at 0xFF00, the first 256 bytes fill 0xFF00 to 0xFFFF, and the next 256 wrap to
    // 0x0000 to 0x00FF.
    ASSERT_TRUE(writeUnit(*box, FirmwareOps, FlashUnit, 0xFF00, data));
    const auto flash = box->flash();
    EXPECT_EQ(range(flash, 0xFF00, 256), Bytes(data.begin(), data.begin() + 256));
    EXPECT_EQ(range(flash, 0x0000, 256), Bytes(data.begin() + 256, data.end()));
    EXPECT_EQ(readUnit(*box, FirmwareOps, FlashUnit, 0xFF00, 512).data, data);

    // A count of 0 at 0x1000 names 10 00 .. 0F FF; it programs nothing and reads nothing.
    const auto before = box->flash();
    ASSERT_TRUE(selectUnit(*box, FirmwareOps, FlashUnit));
    // The range 0x1000 to 0x0FFF is the count-0 case. The command is accepted but programs
    // nothing.
    EXPECT_TRUE(sendOut(*box, Block, wire::encodeProgramCommand(FirmwareOps, 0x1000, 0x0FFF)));
    EXPECT_EQ(box->flash(), before);
    // A read command over the same empty range is accepted, and its IN moves 0 bytes.
    ASSERT_TRUE(blockCommand(*box, 0x13, 0x10, 0x1000, 0x0FFF));
    const auto none = takeIn(*box, Block, 0);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.moved, 0u);
}

TEST(BlockProtocol, ReadDeliversAtMostTheRangeAndOnlyOnce) {
    auto box = plugged(sim::Mode::Firmware);
    ASSERT_TRUE(selectUnit(*box, FirmwareOps, FlashUnit));
    // The range 0x0000 to 0x0003 includes both ends, so it holds four bytes. A 16-byte IN
    // therefore moves 4.
    ASSERT_TRUE(blockCommand(*box, 0x13, 0x10, 0x0000, 0x0003));
    const auto read = takeIn(*box, Block, 16);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.moved, 4u);
    // A second IN after the range was delivered fails instead of repeating it.
    EXPECT_FALSE(takeIn(*box, Block, 4).ok) << "the range was delivered already";

    // A program command without its 64-byte head is refused.
    EXPECT_FALSE(sendOut(*box, Block, {0x11, 0x10, 0x00, 0x00, 0x00, 0x00}));
}

TEST(BlockProtocol, EachSideAnswersOnlyItsOwnOperations) {
    auto boot = plugged(sim::Mode::BootLoader);
    auto running = plugged(sim::Mode::Firmware);
    // Each entry is a six-byte command of the other side's family, so each side must refuse it.
    const Bytes firmwareOps[] = {{0x16, 0x13, 0, 0, 0, 0}, {0x13, 0x10, 0, 0, 0, 2}, {0x14, 0x10, 0, 0, 0, 0},
                                 {0x14, 0x11, 0, 0, 0, 0}};
    const Bytes bootLoaderOps[] = {{0x06, 0x03, 0, 0, 0, 0}, {0x03, 0x00, 0, 0, 0, 2}, {0x04, 0x00, 0, 0, 0, 0},
                                   {0x04, 0x01, 0, 0, 0, 0}, {0x04, 0x03, 0, 0, 0, 0}};
    const auto bootFlash = boot->flash();
    const auto runningFlash = running->flash();
    for (const auto& op : firmwareOps) EXPECT_FALSE(sendOut(*boot, Block, op)) << int(op[0]) << " " << int(op[1]);
    for (const auto& op : bootLoaderOps)
        EXPECT_FALSE(sendOut(*running, Block, op)) << int(op[0]) << " " << int(op[1]);
    // The zero-length OUT that goes with a run command is refused by a running firmware.
    EXPECT_FALSE(sendOut(*running, Block, {})) << "the run's zero-length OUT";
    EXPECT_FALSE(sendOut(*boot, Block, {0x04, 0x02, 0, 0, 0, 0})) << "unknown operation";
    EXPECT_FALSE(sendOut(*boot, Block, {0x06, 0x03, 0})) << "short command";
    EXPECT_EQ(boot->flash(), bootFlash);
    EXPECT_EQ(running->flash(), runningFlash);
    EXPECT_EQ(running->mode(), sim::Mode::Firmware);
    // The refused commands left both boxes as they were: same flash, same mode, still on the bus
    // and never restarted.
    EXPECT_TRUE(running->onBus()) << "a run command does not restart a running firmware";
    EXPECT_EQ(running->restarts(), 0u);
}

}  // namespace
