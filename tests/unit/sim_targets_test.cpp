// What lies behind the framed families 0x01..0x05 of a simulated box: the MCU
// registers and module pins, the I2C bus and the ISP, C2 and PDI target
// chips. Raw framed exchanges first, then round trips through the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "pexavo/sim/box.h"
#include "pexavowin.h"
#include "sim_protocol.h"
#include "wait.h"

using sim_support::Bytes;
using sim::Module;
using sim::Pin;

namespace {

// The first byte of every framed request; ask() checks that the reply echoes it, together with the
// command byte.
constexpr std::uint8_t I2c = 0x01, Isp = 0x02, Pdi = 0x03, C2 = 0x04, Mcu = 0x05;

// The status and data of one framed reply.
struct Answer {
    // 0xEE is what remains when ask() gets a reply too short to hold a status, so the comparison
    // with any expected answer fails.
    std::uint8_t status = 0xEE;
    Bytes data;
    bool operator==(const Answer&) const = default;
};

// Prints at most the first 16 data bytes, so a failed 513-byte comparison stays readable.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
    os << "status " << int(a.status) << " data[" << a.data.size() << "]";
    for (std::size_t i = 0; i < std::min<std::size_t>(a.data.size(), 16); ++i) os << ' ' << int(a.data[i]);
    return os;
}

Answer done(Bytes data = {}) { return {sim::StatusOk, std::move(data)}; }
// A refused command: its status, and as many zero data bytes as its reply holds.
Answer failed(std::uint8_t status, std::size_t length = 0) { return {status, Bytes(length, 0)}; }

// `head` with zeros up to byte 64, then `data`: a bulk write of the
// programming families.
Bytes bulk(const Bytes& head, const Bytes& data) {
    // For example, bulk({Isp, 0x0F, 0x00, 0x00, 0x01}, {0x42}) is 65 bytes: the head at 0 to 4,
    // zeros up to 63, and 0x42 at 64.
    Bytes request(64 + data.size(), 0);
    std::copy(head.begin(), head.end(), request.begin());
    std::copy(data.begin(), data.end(), request.begin() + 64);
    return request;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes bytes(n);
    // Wraps modulo 256; for example, pattern(3, 3) is {3, 10, 17}.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

class BoxTargets : public ::testing::Test {
protected:
    // Each test gets a fresh box, so register and chip state never carry over between tests. The
    // assertion makes firmware mode a precondition of every test body.
    void SetUp() override {
        box = sim::Box::create();
        box->plug();
        ASSERT_EQ(box->mode(), sim::Mode::Firmware);
    }

    // One exchange; the IN asks for as much as a reply can hold, so the data
    // are exactly what the box answered.
    Answer ask(const Bytes& request) {
        // 513 is the most data a reply holds, as the 513-byte I2C read shows. A reply is the
        // echoed family and command bytes, a status byte, then the data.
        const auto reply = sim_support::exchange(*box, request, 513);
        EXPECT_TRUE(reply.ok);
        // Under three bytes there is no status, and the default Answer returned keeps status 0xEE.
        if (reply.data.size() < 3) {
            ADD_FAILURE() << "reply of " << reply.data.size() << " bytes";
            return {};
        }
        EXPECT_EQ(reply.data[0], request[0]);
        EXPECT_EQ(reply.data[1], request[1]);
        return {reply.data[2], Bytes(reply.data.begin() + 3, reply.data.end())};
    }

    // Reaches the simulated chips directly, not over the bus, for setting up state and checking
    // results.
    sim::Targets& targets() { return box->targets(); }

    std::shared_ptr<sim::Box> box;
};

// ---------------------------------------------------------------- MCU

TEST_F(BoxTargets, PlainRegistersAreRam) {
    // Command 0x00 reads, 0x01 writes, 0x02 sets bits and 0x03 clears them; each write-type reply
    // gives the address, the old value and the new one. Traced: the write of 0x55 goes from 0x00
    // to 0x55, setting 0x0F goes from 0x55 to 0x5F, and clearing 0x50 goes from 0x5F to 0x0F.
    EXPECT_EQ(ask({Mcu, 0x01, 0x12, 0x34, 0x55}), done({0x12, 0x34, 0x00, 0x55}));
    EXPECT_EQ(ask({Mcu, 0x00, 0x12, 0x34}), done({0x12, 0x34, 0x55}));
    EXPECT_EQ(ask({Mcu, 0x02, 0x12, 0x34, 0x0F}), done({0x12, 0x34, 0x55, 0x5F}));
    EXPECT_EQ(ask({Mcu, 0x03, 0x12, 0x34, 0x50}), done({0x12, 0x34, 0x5F, 0x0F}));
    EXPECT_EQ(ask({Mcu, 0x00, 0x12, 0x35}), done({0x12, 0x35, 0x00})) << "the neighbour is untouched";
    EXPECT_EQ(targets().mcuRegister(0x1234), 0x0F);
}

TEST_F(BoxTargets, SetAndClearRegistersMoveTheLatchAndReadBackTheirValue) {
    struct Case {
        std::uint16_t set, clear;
        std::uint8_t mask;
        Pin pin;
    };
    // Each output has a set register, with the clear register just after it and the latch just
    // before it. For Tx_Dis, 0x0685 sets, 0x0686 clears and 0x0684 holds the bits.
    const Case cases[] = {{0x0685, 0x0686, 0x01, Pin::TxDis},
                          {0x07E5, 0x07E6, 0x02, Pin::LPMode},
                          {0x0645, 0x0646, 0x40, Pin::RS0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        const auto hi = static_cast<std::uint8_t>(c.set >> 8);
        const auto setLo = static_cast<std::uint8_t>(c.set & 0xFF);
        const auto clearLo = static_cast<std::uint8_t>(c.clear & 0xFF);
        // The latch is the register below the set register.
        const auto latch = static_cast<std::uint16_t>(c.set - 1);
        EXPECT_FALSE(targets().pin(c.pin));
        // The set register reads 0x00 as its old value on the first write; after it, the latch
        // holds the mask.
        EXPECT_EQ(ask({Mcu, 0x01, hi, setLo, c.mask}), done({hi, setLo, 0x00, c.mask}));
        EXPECT_TRUE(targets().pin(c.pin));
        EXPECT_EQ(targets().mcuRegister(latch), c.mask);
        // Setting again: the set register reports the value written, the latch stays.
        EXPECT_EQ(ask({Mcu, 0x01, hi, setLo, c.mask}), done({hi, setLo, c.mask, c.mask}));
        // The clear register also reports 0x00 as its old value, and the pin drops.
        EXPECT_EQ(ask({Mcu, 0x01, hi, clearLo, c.mask}), done({hi, clearLo, 0x00, c.mask}));
        EXPECT_FALSE(targets().pin(c.pin));
        EXPECT_EQ(targets().mcuRegister(latch), 0x00);
    }
    // One write moves only the bits of its mask.
    targets().setMcuRegister(0x0684, 0xF0);
    // The latch starts at 0xF0. Clearing 0x30 leaves 0xC0, then setting 0x03 gives 0xC3; bits
    // outside each mask keep their value.
    EXPECT_EQ(ask({Mcu, 0x01, 0x06, 0x86, 0x30}).status, sim::StatusOk);
    EXPECT_EQ(targets().mcuRegister(0x0684), 0xC0);
    EXPECT_EQ(ask({Mcu, 0x01, 0x06, 0x85, 0x03}).status, sim::StatusOk);
    EXPECT_EQ(targets().mcuRegister(0x0684), 0xC3);
    EXPECT_TRUE(targets().pin(Pin::ModSelL)) << "ModSelL is the Tx_Dis bit";
}

TEST_F(BoxTargets, InputRegistersReportTheModulePins) {
    // Nothing inserted: presence bits high, IntL idle high.
    EXPECT_EQ(targets().mcuRegister(0x0608), 0x18);
    // With nothing inserted, the presence bits read high: 0x10 and 0x08 of 0x0608 give 0x18, and
    // 0x08 of 0x0668 together with IntL's 0x01 give 0x09.
    EXPECT_EQ(targets().mcuRegister(0x0668), 0x09);
    EXPECT_EQ(targets().mcuRegister(0x0648), 0x00);
    EXPECT_EQ(targets().mcuRegister(0x07E8), 0x00);

    struct Case {
        Module module;
        std::uint16_t reg;
        std::uint8_t bit;
    };
    // Presence is active low: inserting a module clears its bit and removing it sets the bit
    // again.
    for (const Case& c : {Case{Module::Sfp, 0x0608, 0x10}, Case{Module::Xfp, 0x0608, 0x08},
                          Case{Module::Qsfp, 0x0668, 0x08}}) {
        SCOPED_TRACE(static_cast<int>(c.module));
        // The idle value is read in each case, so each check expects only that module's bit to
        // change.
        const std::uint8_t idle = targets().mcuRegister(c.reg);
        targets().insertModule(c.module);
        EXPECT_TRUE(targets().modulePresent(c.module));
        EXPECT_EQ(targets().mcuRegister(c.reg), idle & ~c.bit);
        targets().removeModule(c.module);
        EXPECT_EQ(targets().mcuRegister(c.reg), idle);
    }

    targets().setPin(Pin::TxFault, true);
    targets().setPin(Pin::RxLos, true);
    targets().setPin(Pin::IntL, false);
    targets().setPin(Pin::ModNR, true);
    targets().insertModule(Module::Qsfp);
    // TxFault and RxLos raised give 0x0C in 0x0648. IntL low with a QSFP inserted clears both bits
    // of 0x0668, and ModNR gives 0x01 in 0x07E8.
    EXPECT_EQ(ask({Mcu, 0x00, 0x06, 0x48}), done({0x06, 0x48, 0x0C}));
    EXPECT_EQ(ask({Mcu, 0x00, 0x06, 0x68}), done({0x06, 0x68, 0x00}));
    EXPECT_EQ(ask({Mcu, 0x00, 0x07, 0xE8}), done({0x07, 0xE8, 0x01}));
    EXPECT_TRUE(targets().pin(Pin::TxFault));
    EXPECT_FALSE(targets().pin(Pin::IntL));

    // An input register takes no write, and reports so; its other bits show the latch.
    EXPECT_EQ(ask({Mcu, 0x01, 0x06, 0x48, 0xFF}), done({0x06, 0x48, 0x0C, 0x0C}));
    // The written 0xFF was dropped, since old and new value are both 0x0C. 0x0645 is RS0's set
    // register, so 0x44 goes to its latch 0x0644, and only its 0x40 shows in 0x0648.
    EXPECT_EQ(ask({Mcu, 0x01, 0x06, 0x45, 0x44}).status, sim::StatusOk);
    EXPECT_EQ(targets().mcuRegister(0x0648), 0x0C | 0x40) << "bit 0x04 is an input, 0x40 the latch";

    // setPin refuses RS0, an output driven through its latch, and setMcuRegister refuses the input
    // register 0x0608.
    EXPECT_THROW(targets().setPin(Pin::RS0, true), std::invalid_argument);
    EXPECT_THROW(targets().setMcuRegister(0x0608, 0x00), std::invalid_argument);
}

TEST_F(BoxTargets, StuckRegisterIgnoresWrites) {
    targets().setMcuRegister(0x2000, 0xA5);
    // A stuck register keeps its value through writes and set commands alike: old and new both
    // read 0xA5.
    targets().setStuck(0x2000);
    targets().setStuck(0x0685);
    EXPECT_EQ(ask({Mcu, 0x01, 0x20, 0x00, 0x11}), done({0x20, 0x00, 0xA5, 0xA5}));
    EXPECT_EQ(ask({Mcu, 0x02, 0x20, 0x00, 0x0F}), done({0x20, 0x00, 0xA5, 0xA5}));
    // The set register 0x0685 is stuck too, so the write never reaches the latch and Tx_Dis stays
    // low.
    EXPECT_EQ(ask({Mcu, 0x01, 0x06, 0x85, 0x01}), done({0x06, 0x85, 0x00, 0x00}));
    EXPECT_FALSE(targets().pin(Pin::TxDis));
    targets().setStuck(0x2000, false);
    // Once unstuck, the next write takes effect: 0xA5 becomes 0x11.
    EXPECT_EQ(ask({Mcu, 0x01, 0x20, 0x00, 0x11}), done({0x20, 0x00, 0xA5, 0x11}));
}

TEST_F(BoxTargets, RestartClearsTheMcuButKeepsWhatLiesOutsideIt) {
    // State is put both inside the MCU (a register, the Tx_Dis latch, ISP and C2 enabled) and
    // outside it (a module, an I2C memory, and EEPROM byte 0 of the ISP chip written as 0x42 by
    // command 0x0F).
    targets().insertModule(Module::Sfp);
    targets().placeI2cDevice(0xA0, Bytes(256, 0x33));
    ASSERT_EQ(ask({Mcu, 0x01, 0x12, 0x34, 0x55}).status, sim::StatusOk);
    ASSERT_EQ(ask({Mcu, 0x01, 0x06, 0x85, 0x01}).status, sim::StatusOk);
    ASSERT_EQ(ask({Isp, 0x00, 0x01}).status, sim::StatusOk);
    ASSERT_EQ(ask({C2, 0x00}).status, sim::StatusOk);
    ASSERT_EQ(ask(bulk({Isp, 0x0F, 0x00, 0x00, 0x01}, {0x42})).status, sim::StatusOk);

    ASSERT_TRUE(sim_support::sendOut(*box, sim_support::Framed, {0x00, 0x01}));  // reset
    ASSERT_TRUE(box->waitForRestarts(1));
    // A reply needs the box back on the bus, not only the restart counted.
    ASSERT_TRUE(box->waitOnBus());

    EXPECT_EQ(targets().mcuRegister(0x1234), 0x00);
    EXPECT_FALSE(targets().pin(Pin::TxDis));
    EXPECT_TRUE(targets().modulePresent(Module::Sfp));
    EXPECT_EQ(targets().i2cMemory(0xA0), Bytes(256, 0x33));
    // After the restart ISP and C2 are off again, and are refused with the data lengths of their
    // replies, 3 and 1.
    EXPECT_EQ(ask({Isp, 0x02}), failed(sim::StatusInterfaceOff, 3));
    EXPECT_EQ(ask({C2, 0x02}), failed(sim::StatusInterfaceOff, 1));
    // The chip behind the ISP keeps its EEPROM across the box's restart.
    EXPECT_EQ(targets().isp().eeprom[0], 0x42);
}

// ---------------------------------------------------------------- I2C

TEST_F(BoxTargets, I2cArraysAutoIncrementAndWrapWithinTheDevice) {
    // A request carries the address, the register, the count high and low bytes, then the data for
    // a write.
    targets().placeI2cDevice(0xA0, Bytes(256, 0x00));
    Bytes counting(128);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    targets().placeI2cDevice(0xA2, counting);

    // Four bytes from 0xFE in a 256-byte device land at 0xFE, 0xFF, 0x00 and 0x01.
    EXPECT_EQ(ask({I2c, 0x01, 0xA0, 0xFE, 0x00, 0x04, 1, 2, 3, 4}), done());
    const auto a0 = *targets().i2cMemory(0xA0);
    EXPECT_EQ((Bytes{a0[0xFE], a0[0xFF], a0[0x00], a0[0x01], a0[0x02]}), (Bytes{1, 2, 3, 4, 0}));
    EXPECT_EQ(ask({I2c, 0x00, 0xA0, 0xFE, 0x00, 0x04}), done({1, 2, 3, 4}));
    // Two bytes from 0xFF wrap to byte 0: a0[0xFF] is 2 and a0[0x00] is 3.
    EXPECT_EQ(ask({I2c, 0x00, 0xA1, 0xFF, 0x00, 0x02}), done({2, 3})) << "the read/write bit is the bus's own";

    // A 128-byte device: register 0x90 is its byte 0x10, the array wraps at 128.
    EXPECT_EQ(ask({I2c, 0x03, 0xA2, 0x90, 0x00, 0x02, 0x5A, 9, 8}), done());
    // The write above used command 0x03, which carries an option byte (0x5A) after the count. Its
    // register 0x90 wrapped at 128 to byte 0x10.
    const auto a2 = *targets().i2cMemory(0xA2);
    EXPECT_EQ(a2[0x10], 9);
    EXPECT_EQ(a2[0x11], 8);
    // Three bytes from 0x7F: 0x7F itself, then a wrap to bytes 0 and 1, which still hold their
    // counting values.
    EXPECT_EQ(ask({I2c, 0x02, 0xA2, 0x7F, 0x00, 0x03, 0x01}), done({0x7F, 0x00, 0x01}));
    // From 0x0F: its own value, then the 9 and 8 written at 0x10 and 0x11, then 0x12.
    EXPECT_EQ(ask({I2c, 0x02, 0xA2, 0x0F, 0x00, 0x04, 0x01}), done({0x0F, 9, 8, 0x12}));

    // 513 bytes from a 256-byte device go round twice and one byte more.
    const Answer whole = ask({I2c, 0x00, 0xA0, 0x00, 0x02, 0x01});
    // Count 0x0201 is 513, the largest allowed, and 513 = 2 × 256 + 1.
    ASSERT_EQ(whole.data.size(), 513u);
    EXPECT_EQ(Bytes(whole.data.begin(), whole.data.begin() + 256), a0);
    EXPECT_EQ(Bytes(whole.data.begin() + 256, whole.data.begin() + 512), a0);
    EXPECT_EQ(whole.data[512], a0[0]);

    EXPECT_EQ(ask({I2c, 0x00, 0xA0, 0x00, 0x00, 0x00}), done()) << "count 0";

    const auto log = targets().i2cLog();
    // One entry per request above, the count-0 read included: eight in all.
    ASSERT_EQ(log.size(), 8u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].address, 0xA0);
    EXPECT_EQ(log[0].reg, 0xFE);
    EXPECT_EQ(log[0].count, 4);
    EXPECT_EQ(log[0].data, (Bytes{1, 2, 3, 4}));
    // Plain commands log no option; the option commands log theirs.
    EXPECT_FALSE(log[0].option.has_value());
    EXPECT_EQ(log[2].address, 0xA1);
    EXPECT_TRUE(log[3].write);
    EXPECT_EQ(log[3].option, std::optional<std::uint8_t>(0x5A));
    EXPECT_FALSE(log[4].write);
    EXPECT_EQ(log[4].option, std::optional<std::uint8_t>(0x01));
    // A read logs the bytes it returned.
    EXPECT_EQ(log[4].data, (Bytes{0x7F, 0x00, 0x01}));
    targets().clearI2cLog();
    EXPECT_TRUE(targets().i2cLog().empty());
}

TEST_F(BoxTargets, I2cAbsentDeviceNacksAndMalformedRequestsNeverReachTheBus) {
    targets().placeI2cDevice(0xA0, Bytes(256, 0x11));
    // A read from an absent address is refused with Nack and as many zero bytes as were asked for.
    EXPECT_EQ(ask({I2c, 0x00, 0x50, 0x00, 0x00, 0x02}), failed(sim::StatusNack, 2));
    EXPECT_EQ(ask({I2c, 0x01, 0xA4, 0x00, 0x00, 0x01, 0x77}), failed(sim::StatusNack));
    EXPECT_EQ(ask({I2c, 0x00, 0xA4, 0x00, 0x00, 0x00}), failed(sim::StatusNack)) << "the address is sent anyway";
    const auto log = targets().i2cLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, sim::StatusNack);
    EXPECT_TRUE(log[0].data.empty());
    EXPECT_EQ(log[1].data, Bytes{0x77}) << "what was offered to the bus";
    targets().clearI2cLog();

    const struct {
        Bytes request;
        std::size_t replyLength;
    } malformed[] = {
        {{I2c, 0x00, 0xA0, 0x00, 0x00}, 0},                    // no count low byte
        {{I2c, 0x02, 0xA0, 0x00, 0x00, 0x01}, 1},              // no option byte
        {{I2c, 0x01, 0xA0, 0x00, 0x00, 0x03, 0x01, 0x02}, 0},  // count 3, two data bytes
        {{I2c, 0x03, 0xA0, 0x00, 0x00, 0x01, 0x00}, 0},        // option but no data
        {{I2c, 0x00, 0xA0, 0x00, 0x02, 0x02}, 0},              // 514: more than a reply holds
    };
    // A refused read is still padded to its count when the count is complete and at most 513, as
    // with the missing option byte. A cut-off count, or 514, gives no data bytes.
    for (const auto& m : malformed) {
        SCOPED_TRACE(m.request.size());
        EXPECT_EQ(ask(m.request), failed(sim::StatusBadParameter, m.replyLength));
    }
    // Malformed requests are refused before the bus: nothing is logged and the memory is
    // unchanged.
    EXPECT_TRUE(targets().i2cLog().empty());
    EXPECT_EQ(targets().i2cMemory(0xA0), Bytes(256, 0x11));

    targets().removeI2cDevice(0xA0);
    EXPECT_FALSE(targets().i2cMemory(0xA0).has_value());
    // Once removed, the device's address NACKs like any absent one.
    EXPECT_EQ(ask({I2c, 0x00, 0xA0, 0x00, 0x00, 0x01}), failed(sim::StatusNack, 1));
    // A device memory must hold 1 to 256 bytes.
    EXPECT_THROW(targets().placeI2cDevice(0xA0, {}), std::invalid_argument);
    EXPECT_THROW(targets().placeI2cDevice(0xA0, Bytes(257)), std::invalid_argument);
}

// ---------------------------------------------------------------- ISP

TEST_F(BoxTargets, IspAnswersOnlyWhileItsInterfaceIsOn) {
    // Commands 2..16 with zero parameters, and the data lengths of their replies.
    const std::array<std::size_t, 17> replyLengths = {0, 0, 3, 0, 3, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0};
    // replyLengths is indexed by command number; entries 0 and 1 are unused because the loop
    // starts at 2.
    for (std::uint8_t command = 2; command <= 16; ++command) {
        SCOPED_TRACE(static_cast<int>(command));
        // Padded to 64 zero bytes, so each command gets zero parameters, and the bulk ones a zero
        // count with no data.
        Bytes request(64, 0);
        request[0] = Isp;
        request[1] = command;
        EXPECT_EQ(ask(request), failed(sim::StatusInterfaceOff, replyLengths[command]));
    }
    // Command 0x0E reads words: a count of 3 gives 6 data bytes, all zero while the interface is
    // off.
    EXPECT_EQ(ask({Isp, 0x0E, 0x00, 0x00, 0x03}), failed(sim::StatusInterfaceOff, 6));
    EXPECT_EQ(ask({Isp, 0x01}), done()) << "disable needs nothing";
    EXPECT_EQ(ask({Isp, 0x00}), failed(sim::StatusBadParameter)) << "enable needs its setting";
    EXPECT_EQ(ask({Isp, 0x00, 0x05}), done());
    EXPECT_TRUE(targets().isp().enabled);
    // The setting byte given with enable is stored on the chip.
    EXPECT_EQ(targets().isp().setting, 0x05);
    EXPECT_EQ(ask({Isp, 0x02}), done({0x1E, 0x93, 0x0A}));
    EXPECT_EQ(ask({Isp, 0x04}), done({0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(ask({Isp, 0x01}), done());
    // After the disable, the gate applies again.
    EXPECT_EQ(ask({Isp, 0x02}), failed(sim::StatusInterfaceOff, 3));
}

TEST_F(BoxTargets, IspProgramsAndErases) {
    // ISP commands need the interface on; setting 0x00 is enough for this.
    ASSERT_EQ(ask({Isp, 0x00, 0x00}), done());

    // Fuses and lock bits, each write read back by its twin.
    const std::array<std::array<std::uint8_t, 3>, 4> singles = {{
        {0x05, 0x06, 0xFC},  // lock bits
        {0x07, 0x08, 0xF5},  // extended fuse
        {0x09, 0x0A, 0xDE},  // high fuse
        {0x0B, 0x0C, 0xE2},  // fuse
    }};
    // The first command of each pair writes, and the second reads the value back.
    for (const auto& s : singles) {
        SCOPED_TRACE(static_cast<int>(s[0]));
        EXPECT_EQ(ask({Isp, s[0], s[2]}), done());
        EXPECT_EQ(ask({Isp, s[1]}), done({s[2]}));
    }

    // Flash is word-addressed: word 0x0010 is byte 0x20.
    EXPECT_EQ(ask(bulk({Isp, 0x0D, 0x00, 0x10, 0x02}, {0xDE, 0xAD, 0xBE, 0xEF})), done());
    const auto chip = targets().isp();
    // Flash commands take a word address and a word count: 2 words at word 0x0010 cover bytes 0x20
    // to 0x23, shown here with erased 0xFF on each side.
    EXPECT_EQ(Bytes(chip.flash.begin() + 0x1E, chip.flash.begin() + 0x26),
              (Bytes{0xFF, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xFF}));
    // Word 0x0011 is bytes 0x22 and 0x23.
    EXPECT_EQ(ask({Isp, 0x0E, 0x00, 0x11, 0x01}), done({0xBE, 0xEF}));
    const Bytes words = pattern(510, 3);
    // The count is one byte, so 255 words (510 bytes) is the most one request carries; word 0x0100
    // starts at byte 0x200.
    EXPECT_EQ(ask(bulk({Isp, 0x0D, 0x01, 0x00, 0xFF}, words)), done());
    EXPECT_EQ(ask({Isp, 0x0E, 0x01, 0x00, 0xFF}), done(words));
    EXPECT_EQ(ask(bulk({Isp, 0x0D, 0x01, 0x00, 0x00}, {})), done()) << "no words";

    // EEPROM is byte-addressed.
    EXPECT_EQ(ask(bulk({Isp, 0x0F, 0x00, 0x21, 0x03}, {7, 8, 9})), done());
    // EEPROM commands take a byte address and a byte count: three bytes at 0x21, read back with
    // the untouched 0xFF on each side.
    EXPECT_EQ(ask({Isp, 0x10, 0x00, 0x20, 0x05}), done({0xFF, 7, 8, 9, 0xFF}));

    // Ranges past the end of a memory, and writes short of their data, change nothing.
    const auto before = targets().isp();
    // Taken from the chip's own sizes, so the checks hold whatever size its memories have.
    const std::size_t lastWord = chip.flash.size() / 2 - 1;
    const auto lastByte = static_cast<std::uint16_t>(chip.eeprom.size() - 1);
    const auto lastHi = static_cast<std::uint8_t>(lastWord >> 8), lastLo = static_cast<std::uint8_t>(lastWord);
    EXPECT_EQ(ask({Isp, 0x0E, lastHi, lastLo, 0x01}).status, sim::StatusOk);
    // Two words from the last word run one word past the end, and the refusal still carries the 4
    // bytes the read would return.
    EXPECT_EQ(ask({Isp, 0x0E, lastHi, lastLo, 0x02}), failed(sim::StatusBadParameter, 4));
    EXPECT_EQ(ask(bulk({Isp, 0x0F, static_cast<std::uint8_t>(lastByte >> 8), static_cast<std::uint8_t>(lastByte),
                        0x02},
                       {1, 2})),
              failed(sim::StatusBadParameter));
    // A count of 4 bytes, and below it one of 2 words (4 bytes), each with only 3 bytes of data.
    EXPECT_EQ(ask(bulk({Isp, 0x0F, 0x00, 0x00, 0x04}, {1, 2, 3})), failed(sim::StatusBadParameter));
    EXPECT_EQ(ask(bulk({Isp, 0x0D, 0x00, 0x00, 0x02}, {1, 2, 3})), failed(sim::StatusBadParameter));
    // The address low byte and the count are missing.
    EXPECT_EQ(ask({Isp, 0x0E, 0x00}), failed(sim::StatusBadParameter));
    EXPECT_EQ(targets().isp().flash, before.flash);
    EXPECT_EQ(targets().isp().eeprom, before.eeprom);

    // Command 0x03 erases both memories to 0xFF and resets the lock bits to the chip's erased
    // value, as 0x06 reads back.
    EXPECT_EQ(ask({Isp, 0x03}), done());
    const auto erased = targets().isp();
    EXPECT_EQ(erased.flash, Bytes(chip.flash.size(), 0xFF));
    EXPECT_EQ(erased.eeprom, Bytes(chip.eeprom.size(), 0xFF));
    EXPECT_EQ(ask({Isp, 0x06}), done({erased.erasedLockBits}));
    EXPECT_EQ(ask({Isp, 0x0A}), done({0xDE})) << "erase leaves the fuses";
}

// ---------------------------------------------------------------- C2

TEST_F(BoxTargets, C2GatesItsCommandsAndProgramsFlash) {
    // Each C2 command is refused until 0x00 enables the interface, bulk writes included.
    EXPECT_EQ(ask({C2, 0x02}), failed(sim::StatusInterfaceOff, 1));
    EXPECT_EQ(ask(bulk({C2, 0x07, 0x00, 0x00, 0x01}, {0x00})), failed(sim::StatusInterfaceOff));
    ASSERT_EQ(ask({C2, 0x00}), done());
    // 0x02 reads one byte, the same 0x25 that data-register address 0 gives later.
    EXPECT_EQ(ask({C2, 0x02}), done({0x25}));

    // Count byte 0: a write tells 0 from 256 by the data it carries; a read means 256.
    const Bytes block = pattern(256, 0x10);
    // The address high and low bytes, then the count byte: 256 bytes at 0x0200.
    EXPECT_EQ(ask(bulk({C2, 0x07, 0x02, 0x00, 0x00}, block)), done());
    EXPECT_EQ(ask({C2, 0x08, 0x02, 0x00, 0x00}), done(block));
    EXPECT_EQ(ask(bulk({C2, 0x07, 0x01, 0xFF, 0x00}, {})), done()) << "a write of 0 bytes";
    // 0x01FF was never written and reads 0xFF; 0x0200 holds the block's first byte.
    EXPECT_EQ(ask({C2, 0x08, 0x01, 0xFF, 0x02}), done({0xFF, block[0]}));
    // Count 0 with 100 bytes of data is neither 0 nor 256, so it is refused.
    EXPECT_EQ(ask(bulk({C2, 0x07, 0x00, 0x00, 0x00}, Bytes(100, 0))), failed(sim::StatusBadParameter));
    EXPECT_EQ(ask(bulk({C2, 0x07, 0x00, 0x00, 0x03}, {1, 2})), failed(sim::StatusBadParameter));
    // Three bytes at 0x05FE cross from page 2 into page 3, ending at 0x0600.
    EXPECT_EQ(ask(bulk({C2, 0x07, 0x05, 0xFE, 0x03}, {1, 2, 3})), done());
    EXPECT_EQ(ask({C2, 0x08, 0x05, 0xFE, 0x03}), done({1, 2, 3}));

    // Erasing page 2 (0x0400..0x05FF) leaves pages 1 and 3 alone.
    EXPECT_EQ(ask({C2, 0x03, 0x00, 0x02}), done());
    auto chip = targets().c2();
    EXPECT_TRUE(std::all_of(chip.flash.begin() + 0x400, chip.flash.begin() + 0x600, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(Bytes(chip.flash.begin() + 0x200, chip.flash.begin() + 0x300), block);
    // 0x0600 lies outside page 2, so the 3 written there survives the page erase.
    EXPECT_EQ(chip.flash[0x600], 3);

    // Range and page past the end of the flash.
    const auto pages = static_cast<std::uint16_t>(chip.flash.size() / sim::C2PageSize);
    // The page count is the first page number past the end, so erasing that page is refused.
    EXPECT_EQ(ask({C2, 0x03, static_cast<std::uint8_t>(pages >> 8), static_cast<std::uint8_t>(pages)}),
              failed(sim::StatusBadParameter));
    // Two bytes from the last byte run one past the end, and the refusal carries 2 zero bytes.
    const auto end = static_cast<std::uint16_t>(chip.flash.size() - 1);
    EXPECT_EQ(ask({C2, 0x08, static_cast<std::uint8_t>(end >> 8), static_cast<std::uint8_t>(end), 0x02}),
              failed(sim::StatusBadParameter, 2));

    // Command 0x04 erases the whole flash.
    EXPECT_EQ(ask({C2, 0x04}), done());
    EXPECT_EQ(targets().c2().flash, Bytes(chip.flash.size(), 0xFF));
    EXPECT_EQ(ask({C2, 0x01}), done());
    // With the interface disabled, a read with count 0, which means 256, is refused with 256 zero
    // bytes.
    EXPECT_EQ(ask({C2, 0x08, 0x00, 0x00, 0x00}), failed(sim::StatusInterfaceOff, 256));
}

TEST_F(BoxTargets, C2RegistersAndTheAddressDataPair) {
    ASSERT_EQ(ask({C2, 0x00}), done());
    // 0x05 writes an SFR (address, then value) and 0x06 reads one; the unwritten 0xB3 reads 0.
    EXPECT_EQ(ask({C2, 0x05, 0xB2, 0x83}), done());
    EXPECT_EQ(ask({C2, 0x06, 0xB2}), done({0x83}));
    EXPECT_EQ(ask({C2, 0x06, 0xB3}), done({0x00}));
    EXPECT_EQ(targets().c2().sfr[0xB2], 0x83);

    // The address register selects what the data register reaches.
    EXPECT_EQ(ask({C2, 0x09, 0xB4}), done());
    // 0x09 set the address register, 0x0A reads it back, 0x0B writes the data register and 0x0C
    // reads it.
    EXPECT_EQ(ask({C2, 0x0A}), done({0xB4}));
    EXPECT_EQ(ask({C2, 0x0B, 0x5C}), done());
    EXPECT_EQ(ask({C2, 0x0C}), done({0x5C}));
    EXPECT_EQ(ask({C2, 0x09, 0x00}), done());
    EXPECT_EQ(ask({C2, 0x0C}), done({0x25})) << "device ID";
    EXPECT_EQ(ask({C2, 0x0B, 0x99}), done());
    EXPECT_EQ(ask({C2, 0x0C}), done({0x25})) << "read-only";
    EXPECT_EQ(ask({C2, 0x09, 0x01}), done());
    EXPECT_EQ(ask({C2, 0x0C}), done({0x02})) << "revision ID";
    EXPECT_EQ(ask({C2, 0x09, 0xB4}), done());
    EXPECT_EQ(ask({C2, 0x0C}), done({0x5C}));
    EXPECT_EQ(targets().c2().sfr[0xB4], 0x00) << "C2 registers are not the SFRs";

    // The value is missing, then the address.
    EXPECT_EQ(ask({C2, 0x05, 0xB2}), failed(sim::StatusBadParameter));
    EXPECT_EQ(ask({C2, 0x09}), failed(sim::StatusBadParameter));
}

// ---------------------------------------------------------------- PDI

TEST_F(BoxTargets, PdiProgramsAndErases) {
    // PDI needs no enable: the ID is read at once.
    EXPECT_EQ(ask({Pdi, 0x00}), done({0x1E, 0x97, 0x4C}));

    // A 32-bit byte address, 512 bytes: the largest request there is.
    const Bytes block = pattern(512, 0x21);
    // Bytes 2 to 5 are a big-endian byte address, 0x00012345, and bytes 6 and 7 the count, 0x0200
    // = 512. With the 64-byte head the request is 576 bytes.
    const Bytes write = bulk({Pdi, 0x06, 0x00, 0x01, 0x23, 0x45, 0x02, 0x00}, block);
    ASSERT_EQ(write.size(), 576u);
    EXPECT_EQ(ask(write), done());
    EXPECT_EQ(targets().pdi().flash[0x12345], block[0]);
    EXPECT_EQ(ask({Pdi, 0x07, 0x00, 0x01, 0x23, 0x45, 0x02, 0x00}), done(block));
    // Two bytes from 0x12344: the byte before the block, still 0xFF, then the block's first byte.
    EXPECT_EQ(ask({Pdi, 0x07, 0x00, 0x01, 0x23, 0x44, 0x00, 0x02}), done({0xFF, block[0]}));

    // EEPROM commands use a 16-bit address and a 16-bit count; the fourth byte read back was never
    // written.
    EXPECT_EQ(ask(bulk({Pdi, 0x08, 0x00, 0x10, 0x00, 0x03}, {4, 5, 6})), done());
    EXPECT_EQ(ask({Pdi, 0x09, 0x00, 0x10, 0x00, 0x04}), done({4, 5, 6, 0xFF}));
    EXPECT_EQ(ask(bulk({Pdi, 0x08, 0x00, 0x10, 0x00, 0x00}, {})), done()) << "count 0";

    // 0x02 writes the lock bits and 0x03 reads them.
    EXPECT_EQ(ask({Pdi, 0x02, 0xFC}), done());
    EXPECT_EQ(ask({Pdi, 0x03}), done({0xFC}));
    // 0x04 writes one fuse by index, and 0x05 reads all six; here fuses 2 and 5 change.
    EXPECT_EQ(ask({Pdi, 0x04, 0x02, 0x5A}), done());
    EXPECT_EQ(ask({Pdi, 0x04, 0x05, 0xA5}), done());
    EXPECT_EQ(ask({Pdi, 0x05}), done({0xFF, 0x00, 0x5A, 0xFF, 0xFF, 0xA5}));
    EXPECT_EQ(ask({Pdi, 0x04, 0x06, 0x00}), failed(sim::StatusBadParameter)) << "six fuses, 0..5";

    const auto chip = targets().pdi();
    const auto flashEnd = static_cast<std::uint32_t>(chip.flash.size());
    const struct {
        Bytes request;
        std::size_t replyLength;
    } refused[] = {
        {bulk({Pdi, 0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01}, Bytes(513, 0)), 0},  // 513 bytes
        {{Pdi, 0x07, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01}, 513},                    // 513 bytes
        {{Pdi, 0x07, static_cast<std::uint8_t>(flashEnd >> 24), static_cast<std::uint8_t>(flashEnd >> 16),
          static_cast<std::uint8_t>(flashEnd >> 8), static_cast<std::uint8_t>(flashEnd), 0x00, 0x01},
         1},
        {{Pdi, 0x07, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01}, 1},              // far beyond the flash
        {bulk({Pdi, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}, {1, 2}), 0},  // short of data
        {{Pdi, 0x09, 0x07, 0xFF, 0x00, 0x02}, 2},                          // past the EEPROM
        {{Pdi, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01}, 0},                    // no count low byte
        {{Pdi, 0x04, 0x01}, 0},                                            // no fuse value
    };
    // A refused read is padded to its count whenever the count is complete, 513 included; writes
    // and cut-off requests carry no data.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.request.size());
        EXPECT_EQ(ask(r.request), failed(sim::StatusBadParameter, r.replyLength));
    }
    // None of the refused requests touched the flash.
    EXPECT_EQ(targets().pdi().flash, chip.flash);

    // Command 0x01 erases flash and EEPROM and resets the lock bits, but keeps the fuses.
    EXPECT_EQ(ask({Pdi, 0x01}), done());
    const auto erased = targets().pdi();
    EXPECT_EQ(erased.flash, Bytes(chip.flash.size(), 0xFF));
    EXPECT_EQ(erased.eeprom, Bytes(chip.eeprom.size(), 0xFF));
    EXPECT_EQ(erased.lockBits, erased.erasedLockBits);
    EXPECT_EQ(erased.fuses, chip.fuses) << "erase leaves the fuses";
}

// ---------------------------------------------------------------- all families

TEST_F(BoxTargets, UnknownCommandsAndShortRequests) {
    // Both gates are opened first, so an unknown command is refused as unknown and not as
    // interface off.
    ASSERT_EQ(ask({Isp, 0x00, 0x00}), done());
    ASSERT_EQ(ask({C2, 0x00}), done());
    // An unknown command in any family is refused with no data.
    for (const Bytes& request : {Bytes{Mcu, 0x04, 0x00, 0x00, 0x00}, Bytes{I2c, 0x04, 0xA0, 0, 0, 0},
                                 Bytes{Isp, 0x11}, Bytes{Pdi, 0x0A}, Bytes{C2, 0x0D}, Bytes{Mcu, 0xFF}}) {
        SCOPED_TRACE(static_cast<int>(request[0]));
        EXPECT_EQ(ask(request), failed(sim::StatusUnknownCommand));
    }
    const struct {
        Bytes request;
        std::size_t replyLength;
    } tooShort[] = {
        {{Mcu, 0x00, 0x06}, 3},       {{Mcu, 0x01, 0x06, 0x85}, 4}, {{Mcu, 0x03, 0x06, 0x86}, 4},
        {{Isp, 0x05}, 0},             {{Isp, 0x0D, 0x00, 0x00}, 0}, {{C2, 0x03, 0x00}, 0},
        {{C2, 0x06}, 1},              {{Pdi, 0x02}, 0},             {{Pdi, 0x09, 0x00, 0x00, 0x00}, 0},
    };
    // Cut-off requests whose replies carry data are padded to their fixed length: 3 for an MCU
    // read, 4 for an MCU write or clear, 1 for a C2 SFR read; the others carry none.
    for (const auto& t : tooShort) {
        SCOPED_TRACE(static_cast<int>(t.request[0]) * 256 + t.request[1]);
        EXPECT_EQ(ask(t.request), failed(sim::StatusBadParameter, t.replyLength));
    }
    // The cut-off write to set register 0x0685 was not applied.
    EXPECT_FALSE(targets().pin(Pin::TxDis));
}

TEST_F(BoxTargets, ChipsCanBeReplaced) {
    sim::IspTarget isp;
    isp.deviceId = {0x01, 0x02, 0x03};
    // 0x100 bytes of flash are 128 words, so word 0x7F is the last and word 0x80 is past the end.
    isp.flash = Bytes(0x100, 0x00);
    targets().setIsp(isp);
    ASSERT_EQ(ask({Isp, 0x00, 0x00}), done());
    EXPECT_EQ(ask({Isp, 0x02}), done({0x01, 0x02, 0x03}));
    EXPECT_EQ(ask({Isp, 0x0E, 0x00, 0x7F, 0x01}), done({0x00, 0x00}));
    EXPECT_EQ(ask({Isp, 0x0E, 0x00, 0x80, 0x01}), failed(sim::StatusBadParameter, 2));

    // A flash of 0x101 bytes is refused, where 0x100 was accepted.
    isp.flash = Bytes(0x101, 0x00);
    EXPECT_THROW(targets().setIsp(isp), std::invalid_argument);
    sim::C2Target c2;
    // A C2 flash of one page plus a byte is refused as well.
    c2.flash = Bytes(sim::C2PageSize + 1, 0xFF);
    EXPECT_THROW(targets().setC2(c2), std::invalid_argument);
}

// ---------------------------------------------------------------- through the library

class TargetsThroughLibrary : public BoxTargets {
protected:
    void SetUp() override {
        // The base class plugs the box; the library then has to find it, so the test waits until
        // it counts exactly one device.
        BoxTargets::SetUp();
        ASSERT_EQ(WUInitDevice(), 0);
        ASSERT_TRUE(testing_support::waitUntil([] {
            int32_t count = -1;
            WUGetDeviceCount(&count);
            return count == 1;
        }));
    }
    void TearDown() override {
        // The box is unplugged and the test waits until the library counts none, so the next test
        // starts from an empty list.
        box->unplug();
        EXPECT_TRUE(testing_support::waitUntil([] {
            int32_t count = -1;
            WUGetDeviceCount(&count);
            return count == 0;
        }));
    }
};

TEST_F(TargetsThroughLibrary, PinsAndRegisters) {
    // The read functions return the pin state: SFP_In is 0 with no module and 1 once one is
    // inserted, the opposite of its active-low register bit.
    EXPECT_EQ(WUPin_Read_SFP_In(1), 0);
    targets().insertModule(Module::Sfp);
    targets().insertModule(Module::Qsfp);
    EXPECT_EQ(WUPin_Read_SFP_In(1), 1);
    EXPECT_EQ(WUPin_Read_XFP_In(1), 0);
    std::uint8_t sfp = 9, xfp = 9, qsfp = 9;
    EXPECT_EQ(WUPin_Read_Module_In(&sfp, &xfp, &qsfp, 1), 0);
    EXPECT_EQ((std::array<std::uint8_t, 3>{sfp, xfp, qsfp}), (std::array<std::uint8_t, 3>{1, 0, 1}));

    targets().setPin(Pin::RxLos, true);
    targets().setPin(Pin::ModNR, true);
    std::uint8_t txFault = 9, rxLos = 9, intL = 9, modNr = 9;
    EXPECT_EQ(WUPin_Low_Speed_Read(&txFault, &rxLos, &intL, &modNr, 1), 0);
    // IntL was left idle high, so it reads 1.
    EXPECT_EQ((std::array<std::uint8_t, 4>{txFault, rxLos, intL, modNr}), (std::array<std::uint8_t, 4>{0, 1, 1, 1}));
    EXPECT_EQ(WUPin_Read_Tx_Fault(1), 0);
    targets().setPin(Pin::TxFault, true);
    EXPECT_EQ(WUPin_Read_Tx_Fault(1), 1);

    EXPECT_EQ(WUPin_Control_Tx_Dis(1, 1), 0);
    EXPECT_EQ(WUPin_Control_P_Down(1, 1), 0);
    // A level of 1 raises each pin; Mod_DeSel, called with 7, drives RS0, as the checks below
    // show.
    EXPECT_EQ(WUPin_Control_Mod_DeSel(7, 1), 0);
    EXPECT_TRUE(targets().pin(Pin::TxDis));
    EXPECT_TRUE(targets().pin(Pin::LPMode));
    EXPECT_TRUE(targets().pin(Pin::RS0));
    // Levels 0, 2 and 0 go to Tx_Dis, LPMode and RS0, in that order.
    EXPECT_EQ(WUPin_Low_Speed_Control(0, 2, 0, 1), 0);
    EXPECT_FALSE(targets().pin(Pin::TxDis));
    EXPECT_TRUE(targets().pin(Pin::LPMode)) << "level 2 leaves the pin alone";
    EXPECT_FALSE(targets().pin(Pin::RS0));

    // The register goes to 0x81, setting 0x06 gives 0x87, and clearing 0x80 gives 0x07.
    EXPECT_EQ(WUMCU_Write_Register(0x3000, 0x81, 1), 0);
    EXPECT_EQ(WUMCU_Set_Register(0x3000, 0x06, 1), 0);
    EXPECT_EQ(WUMCU_Clear_Register(0x3000, 0x80, 1), 0);
    std::uint8_t value = 0;
    EXPECT_EQ(WUMCU_Read_Register(0x3000, &value, 1), 0);
    EXPECT_EQ(value, 0x07);

    // A stuck register fails the read-back (once it holds another value than
    // the one written); so does a write into an input register.
    targets().setMcuRegister(0x0685, 0x00);
    targets().setStuck(0x0685);
    // After the write the library reads back 0x00 and returns 5, and the pin stays low.
    EXPECT_EQ(WUPin_Control_Tx_Dis(1, 1), 5);
    EXPECT_FALSE(targets().pin(Pin::TxDis));
    EXPECT_EQ(WUMCU_Write_Register(0x0608, 0x00, 1), 5);
    // A zero mask leaves 0x3000 at 0x07, which matches the read-back, so the call succeeds.
    EXPECT_EQ(WUMCU_Set_Register(0x3000, 0x00, 1), 0);
}

TEST_F(TargetsThroughLibrary, I2c) {
    targets().placeI2cDevice(0xA0, Bytes(256, 0x00));
    const Bytes data = pattern(300, 0x40);
    // 300 bytes from 0x80 in a 256-byte device: data byte 256 lands back at (0x80 + 256) % 256 =
    // 0x80.
    EXPECT_EQ(WUI2C_WriteArray(0xA0, 0x80, 300, data.data(), 1), 0);
    Bytes back(300, 0);
    EXPECT_EQ(WUI2C_ReadArray(0xA0, 0x80, 300, back.data(), 1), 0);
    // 300 bytes from 0x80 wrap over a 256-byte memory: the last 44 overwrote the first.
    Bytes expected(300);
    const auto memory = *targets().i2cMemory(0xA0);
    for (std::size_t i = 0; i < 300; ++i) expected[i] = memory[(0x80 + i) % 256];
    EXPECT_EQ(back, expected);
    EXPECT_EQ(memory[0x80], data[256]);

    // The OPT1 calls carry the option byte into the request, and the log's last entry holds the
    // read's 0x44.
    EXPECT_EQ(WUI2C_WriteArray_OPT1(0xA0, 0x10, 2, data.data(), 0x33, 1), 0);
    std::uint8_t two[2] = {};
    EXPECT_EQ(WUI2C_ReadArray_OPT1(0xA0, 0x10, 2, two, 0x44, 1), 0);
    EXPECT_EQ(Bytes(two, two + 2), Bytes(data.begin(), data.begin() + 2));
    EXPECT_EQ(targets().i2cLog().back().option, std::optional<std::uint8_t>(0x44));

    std::uint8_t untouched[2] = {0x77, 0x77};
    // 0xA2 holds no device: the read fails with 5 and leaves the buffer as it was.
    EXPECT_EQ(WUI2C_ReadArray(0xA2, 0x00, 2, untouched, 1), 5);
    EXPECT_EQ(untouched[0], 0x77);
}

TEST_F(TargetsThroughLibrary, IspC2AndPdiProgramming) {
    std::uint8_t id[3] = {};
    EXPECT_EQ(WUISP_ReadDeviceID(id, 1), 5) << "interface off";
    ASSERT_EQ(WUISP_EnableInterface(0x05, 1), 0);
    EXPECT_EQ(WUISP_ReadDeviceID(id, 1), 0);
    EXPECT_EQ(Bytes(id, id + 3), (Bytes{0x1E, 0x93, 0x0A}));
    const Bytes words = pattern(510, 1);
    // Word address 0x0200 is byte 0x400, and 255 words are 510 bytes.
    EXPECT_EQ(WUISP_WriteFlashWords(0x0200, 255, words.data(), 1), 0);
    Bytes back(510, 0);
    EXPECT_EQ(WUISP_ReadFlashWords(0x0200, 255, back.data(), 1), 0);
    EXPECT_EQ(back, words);
    EXPECT_EQ(targets().isp().flash[0x400], words[0]);
    EXPECT_EQ(WUISP_EraseDevice(1), 0);
    // After the erase, the first word reads 0xFF.
    EXPECT_EQ(WUISP_ReadFlashWords(0x0200, 1, back.data(), 1), 0);
    EXPECT_EQ(back[0], 0xFF);

    ASSERT_EQ(WUC2_EnableInterface(1), 0);
    const Bytes block = pattern(256, 9);
    EXPECT_EQ(WUC2_WriteFlash(0x0400, 256, block.data(), 1), 0);
    Bytes c2back(256, 0);
    EXPECT_EQ(WUC2_ReadFlash(0x0400, 256, c2back.data(), 1), 0);
    EXPECT_EQ(c2back, block);
    // A count of 0 is accepted for both the write and the read.
    EXPECT_EQ(WUC2_WriteFlash(0x0400, 0, block.data(), 1), 0);
    EXPECT_EQ(WUC2_ReadFlash(0x0400, 0, c2back.data(), 1), 0);
    // Page 2 covers 0x0400, so the block's first bytes read 0xFF after the erase.
    EXPECT_EQ(WUC2_EraseFlashPage(2, 1), 0);
    EXPECT_EQ(WUC2_ReadFlash(0x0400, 4, c2back.data(), 1), 0);
    EXPECT_EQ(Bytes(c2back.begin(), c2back.begin() + 4), Bytes(4, 0xFF));

    const Bytes pdiBlock = pattern(512, 5);
    // 512 bytes at byte address 0x00012345, the most one request takes.
    EXPECT_EQ(WUPDI_WriteFlashBytes(0x00012345, 512, pdiBlock.data(), 1), 0);
    Bytes pdiBack(512, 0);
    EXPECT_EQ(WUPDI_ReadFlashBytes(0x00012345, 512, pdiBack.data(), 1), 0);
    EXPECT_EQ(pdiBack, pdiBlock);
    // Fuse 2 is set to 0x12, and the read returns all six fuses.
    EXPECT_EQ(WUPDI_WriteFuseBits(2, 0x12, 1), 0);
    std::uint8_t fuses[6] = {};
    EXPECT_EQ(WUPDI_ReadFuseBits(fuses, 1), 0);
    EXPECT_EQ(fuses[2], 0x12);
    // After the erase, the flash byte reads 0xFF.
    EXPECT_EQ(WUPDI_EraseDevice(1), 0);
    EXPECT_EQ(WUPDI_ReadFlashBytes(0x00012345, 1, pdiBack.data(), 1), 0);
    EXPECT_EQ(pdiBack[0], 0xFF);
}

}  // namespace
