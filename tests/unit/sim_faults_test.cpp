// One-shot faults of a simulated box, and the log of every transfer.
#include <gtest/gtest.h>

#include "pexavo/platform/devices.h"
#include "pexavo/sim/box.h"
#include "sim_protocol.h"

using sim::Fault;
using sim_support::Block;
using sim_support::BootLoaderOps;
using sim_support::Bytes;
using sim_support::exchange;
using sim_support::FirmwareOps;
using sim_support::Framed;
using sim_support::readUnit;
using sim_support::sendOut;
using sim_support::takeIn;

namespace {

// Each test starts from a default box, already plugged, with no faults queued.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        box = sim::Box::create();
        box->plug();
    }
    std::shared_ptr<sim::Box> box;
};

TEST_F(Faults, FailedOutWithoutBytesNeverReachesTheBox) {
    // failOut() with no count moves no bytes. moved starts at 7 to prove the call writes 0 into
    // it. The box never sees the command, so LED 1 stays unset, no reply waits, and the fault is
    // used up.
    box->injectFault(Fault::failOut());
    std::uint32_t moved = 7;
    EXPECT_FALSE(sendOut(*box, Framed, {0x00, 0x04, 1, 0x55}, &moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(box->led(1), std::nullopt);
    EXPECT_FALSE(takeIn(*box, Framed, 3).ok) << "no command, so no reply";
    EXPECT_EQ(box->pendingFaults(), 0u);
}

TEST_F(Faults, FailedOutAfterSomeBytesWasActedOn) {
    // With 2 of the 4 bytes counted as moved, the box still carries out the whole command. LED 1
    // takes 0x55 and a reply with status 0 waits to be read.
    box->injectFault(Fault::failOut(2));
    std::uint32_t moved = 0;
    EXPECT_FALSE(sendOut(*box, Framed, {0x00, 0x04, 1, 0x55}, &moved));
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(box->led(1), std::optional<std::uint8_t>(0x55));
    EXPECT_EQ(takeIn(*box, Framed, 3).data, (Bytes{0x00, 0x04, 0x00}));
}

// A failed IN that moved nothing keeps the reply for a retry. One that moved 4 bytes returns those
// 4 and drops the rest. The full reply is 11 bytes: a 3-byte header plus the 8-byte box serial.
TEST_F(Faults, FailedInLeavesOrTakesTheReply) {
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x06}));
    box->injectFault(Fault::failIn());
    const auto failed = takeIn(*box, Framed, 11);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.moved, 0u);
    const auto retried = takeIn(*box, Framed, 11);
    EXPECT_TRUE(retried.ok) << "a reply that never left is still there";
    EXPECT_EQ(retried.moved, 11u);

    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x06}));
    box->injectFault(Fault::failIn(4));
    const auto partial = takeIn(*box, Framed, 11);
    EXPECT_FALSE(partial.ok);
    EXPECT_EQ(partial.data, (Bytes{0x00, 0x06, 0x00, 0x42}));
    EXPECT_FALSE(takeIn(*box, Framed, 11).ok) << "a reply that started to leave is gone";
}

TEST_F(Faults, ShortIn) {
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x00}));
    // shortIn(5) ends the IN after 5 bytes but still reports success; those bytes are the 3-byte
    // header and the start of the version record.
    box->injectFault(Fault::shortIn(5));
    const auto reply = takeIn(*box, Framed, 25);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.moved, 5u);
    EXPECT_EQ(reply.data, (Bytes{0x00, 0x00, 0x00, 0x1E, 0x95}));
}

TEST_F(Faults, ABoundFaultWaitsForItsTransferAndItsKind) {
    // transfers() counts finished transfers, and atTransfer(n) matches the transfer made while the
    // count is n. The first exchange takes numbers first and first+1, so the lone sendOut is
    // first+2 and fails. The IN fault bound to first+2 can never apply, because that transfer was
    // an OUT, so it stays pending for good.
    const std::uint64_t first = box->transfers();
    // Bound to the OUT of the second exchange; an IN fault bound to that same
    // OUT never applies and stays queued.
    box->injectFault(Fault::failOut().atTransfer(first + 2));
    box->injectFault(Fault::failIn().atTransfer(first + 2));
    EXPECT_TRUE(exchange(*box, {0x00, 0x06}, 8).ok);
    EXPECT_EQ(box->pendingFaults(), 2u);
    EXPECT_FALSE(sendOut(*box, Framed, {0x00, 0x06}));
    EXPECT_EQ(box->pendingFaults(), 1u);
    EXPECT_EQ(box->transfers(), first + 3);
    EXPECT_TRUE(exchange(*box, {0x00, 0x06}, 8).ok);
    EXPECT_EQ(box->pendingFaults(), 1u);
}

TEST_F(Faults, ReplyHeaderFaults) {
    struct Case {
        Fault fault;
        Bytes header;
    };
    // The family echo gains 0x80 (0x00 to 0x80), the command echo gains 0x80 (0x06 to 0x86), or
    // the status becomes the given byte. The serial that follows is left alone.
    const Case cases[] = {
        {Fault::wrongFamilyEcho(), {0x80, 0x06, 0x00}},
        {Fault::wrongCommandEcho(), {0x00, 0x86, 0x00}},
        {Fault::status(0x03), {0x00, 0x06, 0x03}},
    };
    const auto serial = box->boxSerial();
    for (const Case& c : cases) {
        box->injectFault(c.fault);
        // The fault waits for a framed reply: the OUT passes it by.
        ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x06}));
        const auto reply = takeIn(*box, Framed, 11);
        ASSERT_TRUE(reply.ok);
        Bytes expected = c.header;
        expected.insert(expected.end(), serial.begin(), serial.end());
        EXPECT_EQ(reply.data, expected);
        // The very next exchange carries a normal echo, so each fault acts once.
        EXPECT_EQ(exchange(*box, {0x00, 0x06}, 8).data[0], 0x00) << "one shot";
    }
}

TEST_F(Faults, CorruptedReadBackFlipsOneByteOfTheNextBlockRead) {
    const Bytes clean = readUnit(*box, FirmwareOps, 2, 0, 3).data;
    // corruptReadBack(1, 0x04) XORs byte 1 of the next block read with 0x04. The framed exchange
    // between does not use it, the read after it does, and a third read is clean again.
    box->injectFault(Fault::corruptReadBack(1, 0x04));
    // A framed reply does not take it.
    ASSERT_TRUE(exchange(*box, {0x00, 0x06}, 8).ok);
    const Bytes corrupt = readUnit(*box, FirmwareOps, 2, 0, 3).data;
    EXPECT_EQ(corrupt, (Bytes{clean[0], static_cast<std::uint8_t>(clean[1] ^ 0x04), clean[2]}));
    EXPECT_EQ(readUnit(*box, FirmwareOps, 2, 0, 3).data, clean);
}

TEST_F(Faults, UnplugDuringTransfer) {
    // The OUT fails with nothing moved, and the box leaves both its plugged state and the bus. The
    // shared device tree is left empty, since this box was its only entry. A plain plug() brings
    // it back to answering.
    box->injectFault(Fault::unplugDuringTransfer());
    std::uint32_t moved = 9;
    EXPECT_FALSE(sendOut(*box, Framed, {0x00, 0x00}, &moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_FALSE(box->plugged());
    EXPECT_FALSE(box->onBus());
    EXPECT_TRUE(platform::DeviceTree::instance().present().empty());
    box->plug();
    EXPECT_TRUE(exchange(*box, {0x00, 0x00}, 22).ok);
}

TEST_F(Faults, EachTransferTakesTheFirstFaultThatFits) {
    // Faults are queued in order, and each transfer takes the first one of its own kind. The OUT
    // passes the failIn at the front and takes failOut. The IN after it takes failIn, which moves
    // nothing, so the retried IN still finds the reply.
    box->injectFault(Fault::failIn());
    box->injectFault(Fault::failOut());
    EXPECT_FALSE(sendOut(*box, Framed, {0x00, 0x06})) << "the OUT takes the fault behind the IN's";
    EXPECT_EQ(box->pendingFaults(), 1u);
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x06}));
    EXPECT_FALSE(takeIn(*box, Framed, 11).ok);
    EXPECT_TRUE(takeIn(*box, Framed, 11).ok);

    box->injectFault(Fault::status(1));
    // clearFaults drops pending faults that have not fired, so the status byte stays 0.
    box->clearFaults();
    EXPECT_EQ(exchange(*box, {0x00, 0x06}, 8).data[2], 0x00);
}

TEST_F(Faults, LogRecordsEveryTransfer) {
    box->clearLog();
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x05, 1}));
    ASSERT_TRUE(takeIn(*box, Framed, 3).ok);
    box->injectFault(Fault::failOut());
    // The failed block OUT and the IN that follows, with no read pending, are logged like
    // successful transfers.
    EXPECT_FALSE(sendOut(*box, Block, {0x16, 0x13, 0, 1, 0, 0}));
    EXPECT_FALSE(takeIn(*box, Block, 4).ok);

    const auto log = box->log();
    ASSERT_EQ(log.size(), 4u);
    // The setup field is a standard USB setup packet. Byte 0 is the request type, 0x41 here and
    // 0xC1 on the IN, which adds the device-to-host bit 0x80. Bytes 6 and 7 are the little-endian
    // length, 3.
    const std::uint8_t firstSetup[8] = {0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00};
    EXPECT_TRUE(std::equal(firstSetup, firstSetup + 8, log[0].setup));
    EXPECT_EQ(log[0].out, (Bytes{0x00, 0x05, 0x01}));
    EXPECT_TRUE(log[0].in.empty());
    EXPECT_TRUE(log[0].ok);
    EXPECT_EQ(log[0].moved, 3u);

    const std::uint8_t secondSetup[8] = {0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00};
    EXPECT_TRUE(std::equal(secondSetup, secondSetup + 8, log[1].setup));
    EXPECT_EQ(log[1].in, (Bytes{0x00, 0x05, 0x00}));
    EXPECT_EQ(log[1].moved, 3u);

    EXPECT_EQ(log[2].out, (Bytes{0x16, 0x13, 0, 1, 0, 0}));
    EXPECT_FALSE(log[2].ok);
    EXPECT_EQ(log[2].moved, 0u);
    EXPECT_EQ(box->selectedUnit(), sim::MemoryUnit::Flash) << "the failed selection never arrived";
    EXPECT_FALSE(log[3].ok);
    // Each record keeps the id of the thread that made the transfer, which here is the test's own.
    EXPECT_EQ(log[3].thread, std::this_thread::get_id());

    box->clearLog();
    EXPECT_TRUE(box->log().empty());
}

// A box that runs for days keeps only its latest transfers and counts the rest.
TEST(LogLimit, KeepsTheLatestTransfersAndCountsTheDropped) {
    // With logLimit 3, sending numbers 1 to 5 keeps 3, 4 and 5 and counts the two oldest as
    // dropped. clearLog resets that count along with the records.
    sim::Box::Options options;
    options.logLimit = 3;
    auto box = sim::Box::create(options);
    box->plug();
    for (std::uint8_t number = 1; number <= 5; ++number) ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x03, number}));

    const auto log = box->log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].out, (Bytes{0x00, 0x03, 3}));
    EXPECT_EQ(log[2].out, (Bytes{0x00, 0x03, 5}));
    EXPECT_EQ(box->droppedTransfers(), 2u);

    box->clearLog();
    EXPECT_EQ(box->droppedTransfers(), 0u);
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x03, 6}));
    ASSERT_EQ(box->log().size(), 1u);
    EXPECT_EQ(box->log()[0].out, (Bytes{0x00, 0x03, 6}));
}

TEST(FaultsInBootLoader, BlockFaultsApplyThere) {
    sim::Box::Options options;
    options.mode = sim::Mode::BootLoader;
    auto box = sim::Box::create(options);
    box->plug();
    // In boot-loader mode block reads take faults too. shortIn(2) cuts a 3-byte read to 2 bytes,
    // and a failIn with nothing moved leaves the read pending, so a later Block IN still gets all
    // 3 bytes.
    box->injectFault(Fault::shortIn(2));
    EXPECT_EQ(readUnit(*box, BootLoaderOps, 2, 0, 3).data, (Bytes{0x1E, 0x95}));
    box->injectFault(Fault::failIn());
    EXPECT_FALSE(readUnit(*box, BootLoaderOps, 2, 0, 3).ok);
    EXPECT_EQ(takeIn(*box, Block, 3).data, (Bytes{0x1E, 0x95, 0x41})) << "the read stayed pending";
}

}  // namespace
