// The framed command protocol of a simulated box: General and Internal
// commands, reply framing, and what the box does with transfers it cannot
// answer.
#include <gtest/gtest.h>

#include "pexavo/sim/box.h"
#include "sim_protocol.h"

using sim_support::Bytes;
using sim_support::exchange;
using sim_support::Framed;
using sim_support::sendOut;
using sim_support::takeIn;

namespace {

class Framing : public ::testing::Test {
protected:
    // The voltages show that a rail reads as a big-endian 16-bit value: 0x1234 as 12 34, 0xFFFF at
    // its full width, and 4980 as 0x13 0x74. Setting a firmware version makes the box start in
    // firmware mode.
    void SetUp() override {
        sim::Box::Options options;
        options.firmwareVersion = sim::Version{0xF1, 0x92, 0x05, 0x12};
        options.bootLoaderVersion = {0xB0, 0x01, 0x02, 0x03};
        options.deviceId = {0x1E, 0x95, 0x41};
        for (std::size_t i = 0; i < options.mcuSerial.size(); ++i)
            options.mcuSerial[i] = static_cast<std::uint8_t>(0x30 + i);
        options.vcc1 = 0x1234;
        options.vcc3 = 0xFFFF;
        options.vcc5 = 4980;
        box = sim::Box::create(options);
        box->plug();
        ASSERT_EQ(box->mode(), sim::Mode::Firmware);
    }

    std::shared_ptr<sim::Box> box;
};

TEST_F(Framing, VersionRecordComesFromIdSerialAndFlash) {
    // Asking for 22 payload bytes returns 25, because the 3-byte header comes first.
    const auto reply = exchange(*box, {0x00, 0x00}, 22);
    ASSERT_TRUE(reply.ok);
    const Bytes expected{0x00, 0x00, 0x00,                                                        // echo, status
                         0x1E, 0x95, 0x41,                                                        // mcu_device_id
                         0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A,        // mcu_sn
                         0xF1, 0x92, 0x05, 0x12,                                                  // fw_version
                         0xB0, 0x01, 0x02, 0x03};                                                 // bl_version
    EXPECT_EQ(reply.data, expected);

    // The versions are read from flash each time.
    auto flash = box->flash();
    // Changing flash and reloading it changes the next record. Offsets: 3 header, 3 id and 11
    // serial bytes put the firmware version at 17..20 and the boot-loader version at 21..24, so
    // data[20] is the last firmware byte and data[21] the first boot-loader byte.
    flash[sim::FirmwareVersionAddress + 3] = 0x13;
    flash[sim::BootLoaderVersionAddress] = 0xB1;
    box->loadFlash(flash);
    const auto again = exchange(*box, {0x00, 0x00}, 22);
    ASSERT_EQ(again.data.size(), 25u);
    EXPECT_EQ(again.data[20], 0x13);
    EXPECT_EQ(again.data[21], 0xB1);
}

TEST_F(Framing, ReadVccPerRail) {
    struct Case {
        std::uint8_t rail;
        Bytes reply;
    };
    // Only rails 1, 3 and 5 exist; any other rail number gets a 3-byte reply with bad-parameter
    // status and no value.
    const Case cases[] = {
        {1, {0x00, 0x02, 0x00, 0x12, 0x34}},
        {3, {0x00, 0x02, 0x00, 0xFF, 0xFF}},
        {5, {0x00, 0x02, 0x00, 0x13, 0x74}},
        {0, {0x00, 0x02, sim::StatusBadParameter}},
        {2, {0x00, 0x02, sim::StatusBadParameter}},
        {6, {0x00, 0x02, sim::StatusBadParameter}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.rail));
        const auto reply = exchange(*box, {0x00, 0x02, c.rail}, 2);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.data, c.reply);
    }
    box->setVcc(3, 3290);
    // 3290 is 0x0CDA, so a value set through setVcc reads back in the same big-endian form.
    EXPECT_EQ(exchange(*box, {0x00, 0x02, 3}, 2).data, (Bytes{0x00, 0x02, 0x00, 0x0C, 0xDA}));
    EXPECT_FALSE(box->resetFlag()) << "a rail read is not the legacy reset flag";
}

TEST_F(Framing, ResetFlagBothWays) {
    // The same command with no rail byte is a reset request that sets the reset flag. Command C8
    // 00 sets it as well, on a fresh box.
    EXPECT_EQ(exchange(*box, {0x00, 0x02}, 0).data, (Bytes{0x00, 0x02, 0x00}));
    EXPECT_TRUE(box->resetFlag());

    auto other = sim::Box::create();
    other->plug();
    EXPECT_EQ(exchange(*other, {0xC8, 0x00}, 0).data, (Bytes{0xC8, 0x00, 0x00}));
    EXPECT_TRUE(other->resetFlag());
}

TEST_F(Framing, DisplayLedsAndCsfpMode) {
    EXPECT_EQ(exchange(*box, {0x00, 0x03, 42}, 0).data, (Bytes{0x00, 0x03, 0x00}));
    EXPECT_EQ(box->numberDisplay(), 42);
    EXPECT_EQ(exchange(*box, {0x00, 0x04, 2, 0x80}, 0).data, (Bytes{0x00, 0x04, 0x00}));
    EXPECT_EQ(box->led(2), std::optional<std::uint8_t>(0x80));
    // A LED that was never set reads as nullopt rather than 0.
    EXPECT_EQ(box->led(3), std::nullopt);

    EXPECT_EQ(exchange(*box, {0x00, 0x05, 2}, 0).data, (Bytes{0x00, 0x05, 0x00}));
    EXPECT_EQ(box->csfpMode(), 2);
    // CSFP mode 2 is accepted and 3 is refused. The refused mode leaves the earlier one in place.
    EXPECT_EQ(exchange(*box, {0x00, 0x05, 3}, 0).data, (Bytes{0x00, 0x05, sim::StatusBadParameter}));
    EXPECT_EQ(box->csfpMode(), 2) << "a refused mode changes nothing";

    // Commands whose parameters are missing are refused, not guessed.
    EXPECT_EQ(exchange(*box, {0x00, 0x04, 2}, 0).data, (Bytes{0x00, 0x04, sim::StatusBadParameter}));
    EXPECT_EQ(exchange(*box, {0x00, 0x05}, 0).data, (Bytes{0x00, 0x05, sim::StatusBadParameter}));
}

TEST_F(Framing, SerialNumbersWrittenAndReadBack) {
    const Bytes serial{1, 2, 3, 4, 5, 6, 7, 8};
    Bytes write{0xC8, 0x01};
    write.insert(write.end(), serial.begin(), serial.end());
    // C8 01 stores an 8-byte box serial, which 00 06 returns. 00 08 stores the 16-byte external
    // serial, which 00 07 returns.
    EXPECT_EQ(exchange(*box, write, 0).data, (Bytes{0xC8, 0x01, 0x00}));
    Bytes expected{0x00, 0x06, 0x00};
    expected.insert(expected.end(), serial.begin(), serial.end());
    EXPECT_EQ(exchange(*box, {0x00, 0x06}, 8).data, expected);

    Bytes external(16);
    for (std::size_t i = 0; i < external.size(); ++i) external[i] = static_cast<std::uint8_t>(0xA0 + i);
    Bytes writeExternal{0x00, 0x08};
    writeExternal.insert(writeExternal.end(), external.begin(), external.end());
    EXPECT_EQ(exchange(*box, writeExternal, 0).data, (Bytes{0x00, 0x08, 0x00}));
    Bytes expectedExternal{0x00, 0x07, 0x00};
    expectedExternal.insert(expectedExternal.end(), external.begin(), external.end());
    EXPECT_EQ(exchange(*box, {0x00, 0x07}, 16).data, expectedExternal);

    // A short serial is refused and the stored one stays.
    EXPECT_EQ(exchange(*box, {0xC8, 0x01, 9, 9}, 0).data, (Bytes{0xC8, 0x01, sim::StatusBadParameter}));
    const auto kept = box->boxSerial();
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), serial);
}

TEST_F(Framing, UnknownCommandsEchoWithNonZeroStatus) {
    // An unknown command in a known family and a command in an unknown family both come back
    // echoed with StatusUnknownCommand.
    EXPECT_EQ(exchange(*box, {0x00, 0x09}, 0).data, (Bytes{0x00, 0x09, sim::StatusUnknownCommand}));
    EXPECT_EQ(exchange(*box, {0xC8, 0x02}, 0).data, (Bytes{0xC8, 0x02, sim::StatusUnknownCommand}));
    EXPECT_EQ(exchange(*box, {0x77, 0x01}, 0).data, (Bytes{0x77, 0x01, sim::StatusUnknownCommand}));
    // The target families are framed by the box whatever the targets answer.
    const auto target = exchange(*box, {0x05, 0x00, 0x00, 0x10}, 1);
    ASSERT_TRUE(target.ok);
    ASSERT_GE(target.data.size(), 3u);
    EXPECT_EQ(target.data[0], 0x05);
    EXPECT_EQ(target.data[1], 0x00);
}

TEST_F(Framing, ReplyIsTakenOnceAndOnlyAfterACommand) {
    // Before any command there is no reply. After a command the reply can be taken once, and a
    // second command before the IN replaces the first one's reply.
    EXPECT_FALSE(takeIn(*box, Framed, 3).ok) << "no command yet";
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x06}));
    const auto first = takeIn(*box, Framed, 11);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.moved, 11u);
    const auto second = takeIn(*box, Framed, 11);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.moved, 0u);

    // The reply is that of the last command.
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x06}));
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x03, 7}));
    EXPECT_EQ(takeIn(*box, Framed, 3).data, (Bytes{0x00, 0x03, 0x00}));
}

TEST_F(Framing, InLengthOtherThanTheReply) {
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x06}));
    // An IN longer than the reply moves only the 11 bytes the box has. A shorter one succeeds with
    // just the bytes asked for.
    const auto longer = takeIn(*box, Framed, 64);
    EXPECT_TRUE(longer.ok);
    EXPECT_EQ(longer.moved, 11u) << "the box sends what it has";

    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x06}));
    const auto shorter = takeIn(*box, Framed, 3);
    EXPECT_TRUE(shorter.ok);
    EXPECT_EQ(shorter.data, (Bytes{0x00, 0x06, 0x00}));
}

TEST_F(Framing, MalformedTransfersStall) {
    // moved starts at 99 to show a stalled OUT writes 0. A single byte has no command byte, and an
    // empty OUT is refused too.
    std::uint32_t moved = 99;
    EXPECT_FALSE(sendOut(*box, Framed, {0x00}, &moved)) << "no command byte";
    EXPECT_EQ(moved, 0u);
    EXPECT_FALSE(sendOut(*box, Framed, {}));

    // Other request types and numbers.
    const std::uint8_t standard[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    std::uint8_t buffer[18] = {};
    EXPECT_FALSE(box->controlTransfer(standard, buffer, sizeof buffer, moved));
    const std::uint8_t otherRequest[8] = {0x41, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
    std::uint8_t command[2] = {0x00, 0x06};
    EXPECT_FALSE(box->controlTransfer(otherRequest, command, 2, moved));
    // An OUT direction bit with a device-to-host type byte is no command either.
    const std::uint8_t deviceOut[8] = {0x40 | 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
    EXPECT_FALSE(box->controlTransfer(deviceOut, command, 2, moved));
}

TEST(FramingModes, BootLoaderAnswersNoFramedTransfer) {
    sim::Box::Options options;
    options.mode = sim::Mode::BootLoader;
    auto box = sim::Box::create(options);
    box->plug();
    ASSERT_EQ(box->mode(), sim::Mode::BootLoader);
    std::uint32_t moved = 1;
    // A box in its boot loader stalls every framed transfer, so even C8 00 leaves the reset flag
    // clear.
    EXPECT_FALSE(sendOut(*box, Framed, {0x00, 0x00}, &moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_FALSE(takeIn(*box, Framed, 25).ok);
    EXPECT_FALSE(sendOut(*box, Framed, {0xC8, 0x00}));
    EXPECT_FALSE(box->resetFlag());
}

TEST(FramingModes, ErasedFlashFallsBackToTheBootLoader) {
    sim::Box::Options options;
    // Without a firmware version the flash holds no firmware, so plug() starts the box in its boot
    // loader.
    options.firmwareVersion.reset();
    auto box = sim::Box::create(options);
    box->plug();
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);
}

TEST(FramingModes, AnUnpluggedBoxAnswersNothing) {
    auto box = sim::Box::create();
    // Before plug() and after unplug() a framed OUT fails, and it works in between.
    EXPECT_FALSE(sendOut(*box, Framed, {0x00, 0x00}));
    box->plug();
    EXPECT_TRUE(exchange(*box, {0x00, 0x00}, 22).ok);
    box->unplug();
    EXPECT_FALSE(box->plugged());
    EXPECT_FALSE(sendOut(*box, Framed, {0x00, 0x00}));
}

}  // namespace
