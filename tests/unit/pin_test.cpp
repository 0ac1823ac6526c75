// The MCU register commands' read-back rule and the module pins built on
// them, against a box that keeps a register file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "box_fixture.h"

using testing_support::Answer;
using testing_support::BoxFixture;
using testing_support::Transfer;

namespace {

using Bytes = std::vector<uint8_t>;

// The box MCU's registers as the MCU family reports them: data bytes 2 and 3
// the value before and after the command.
class RegisterFile {
public:
    // Each access to the map takes the mutex, because the responder lambda and the test body reach
    // the same file through the shared pointer.
    void set(uint16_t reg, uint8_t value) {
        std::lock_guard lock(mutex_);
        values_[reg] = value;
    }
    // operator[] inserts a zero for an unknown register, so a register the test never set reads as
    // 0.
    uint8_t get(uint16_t reg) {
        std::lock_guard lock(mutex_);
        return values_[reg];
    }
    // Builds a zero-filled reply of the requested length and applies the command to the addressed
    // register. For example, with 0x0123 holding 0xF0, request {05, 02, 01, 23, 0F} and length 7
    // gives reply[5] = 0xF0 and reply[6] = 0xFF, and 0xFF is stored.
    Bytes respond(const Bytes& request, uint16_t length) {
        std::lock_guard lock(mutex_);
        Bytes reply(length, 0);
        // A request shorter than four bytes or not starting with 0x05 gets the all-zero reply and
        // changes no register.
        if (request.size() < 4 || request[0] != 0x05) return reply;
        reply[0] = request[0];
        reply[1] = request[1];
        // The register address is big-endian in request bytes 2 and 3.
        const auto reg = static_cast<uint16_t>(request[2] << 8 | request[3]);
        const uint8_t before = values_[reg];
        // A four-byte request, which is a read, has no operand, so 0 is used.
        const uint8_t operand = request.size() > 4 ? request[4] : 0;
        uint8_t after = before;
        // Command 1 replaces the value, 2 ORs the operand in, and 3 clears the operand's bits. Any
        // other command, including the read command 0, leaves the value as it was.
        switch (request[1]) {
            case 1: after = operand; break;
            case 2: after = static_cast<uint8_t>(before | operand); break;
            case 3: after = static_cast<uint8_t>(before & ~operand); break;
            default: break;
        }
        values_[reg] = after;
        // Each guard keeps a short reply length from writing past the buffer; a reply of 6 bytes
        // carries only the value before.
        if (length > 5) reply[5] = before;
        if (length > 6) reply[6] = after;
        return reply;
    }

private:
    std::mutex mutex_;
    // Values by 16-bit register address; absent entries count as zero through operator[].
    std::map<uint16_t, uint8_t> values_;
};

// Fixture whose responder answers every transfer the script leaves to it from the register file,
// so tests can set register values instead of scripting replies.
class Pins : public BoxFixture<> {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        // The lambda copies the shared pointer, so the responder and registers_ see the same file;
        // registers_ is already built here because member initialisers run before SetUp.
        box().setFramedResponder(
            [registers = registers_](const Bytes& request, uint16_t length) { return registers->respond(request, length); });
    }

public:
    // The MCU requests sent, in order, as (command, register, operand).
    struct Request {
        uint8_t command;
        uint16_t reg;
        uint8_t operand;
        // Defaulted equality lets EXPECT_EQ compare whole vectors of requests.
        bool operator==(const Request&) const = default;
    };
protected:
    // Decodes the outbound transfers into requests, skipping inbound ones. It checks that a read
    // (command 0) is 4 bytes and every other command 5 bytes. For example, out {05, 00, 07, E8}
    // becomes {0, 0x07E8, 0}.
    std::vector<Request> requests() {
        std::vector<Request> seen;
        for (const Transfer& t : sent()) {
            if (t.in()) continue;
            EXPECT_EQ(t.out.size(), t.out[1] == 0 ? 4u : 5u);
            seen.push_back({t.out[1], static_cast<uint16_t>(t.out[2] << 8 | t.out[3]),
                            static_cast<uint8_t>(t.out.size() > 4 ? t.out[4] : 0)});
        }
        return seen;
    }
    // The only shapes the pin exports are expected to send: a read with operand 0, and a write
    // (command 1) carrying the value.
    static Request read(uint16_t reg) { return {0, reg, 0}; }
    static Request write(uint16_t reg, uint8_t value) { return {1, reg, value}; }

    // Shared with the responder lambda installed in SetUp.
    std::shared_ptr<RegisterFile> registers_ = std::make_shared<RegisterFile>();
};

// Used by gtest to print Request values in failure messages.
std::ostream& operator<<(std::ostream& os, const Pins::Request& r) {
    return os << "{cmd " << int(r.command) << ", reg " << std::hex << r.reg << ", " << int(r.operand) << "}";
}

// The script answers the send automatically and then replies with data {0x77, 0x66, 0x5A}; the
// value must come from data byte two, 0x5A.
TEST_F(Pins, ReadRegisterSendsTheAddressAndStoresDataByteTwo) {
    box().script({Answer::automatic(), Answer::reply(0x05, 0x00, 0, {0x77, 0x66, 0x5A})});
    uint8_t value = 0;
    // The trailing 1 is the device index; index 0 is refused with result 1, as PinFailures shows.
    ASSERT_EQ(WUMCU_Read_Register(0x07E8, &value, 1), 0);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(sent()[0].out, (Bytes{0x05, 0x00, 0x07, 0xE8}));
}

// (command, operand, before, after) -> result of the read-back test.
struct ReadBackCase {
    std::string name;
    // The export under test, called as (register, operand, device index).
    int32_t (*call)(uint16_t, uint8_t, uint16_t);
    uint8_t command;
    uint8_t operand;
    uint8_t before;
    uint8_t after;
    int32_t result;
};

std::ostream& operator<<(std::ostream& os, const ReadBackCase& c) { return os << c.name; }

// Result 0 only when the value after equals the one the command should give from before and
// operand; otherwise 5. For example, SetOrsTheMask expects 0xF0 | 0x0F = 0xFF, while
// SetMustNotReplace replies 0x0F, the bare operand, and gets 5; ClearMasksOut expects 0xFF & ~0x0F
// = 0xF0.
const std::vector<ReadBackCase> ReadBacks = {
    {"WriteMatches", WUMCU_Write_Register, 1, 0x55, 0x00, 0x55, 0},
    {"WriteOffByOneBit", WUMCU_Write_Register, 1, 0x55, 0x00, 0x54, 5},
    {"SetMaskZeroUnchanged", WUMCU_Set_Register, 2, 0x00, 0x3C, 0x3C, 0},
    {"SetMaskZeroChanged", WUMCU_Set_Register, 2, 0x00, 0x3C, 0x3D, 5},
    {"SetOrsTheMask", WUMCU_Set_Register, 2, 0x0F, 0xF0, 0xFF, 0},
    {"SetMissesABit", WUMCU_Set_Register, 2, 0x0F, 0xF0, 0xFE, 5},
    {"SetMustNotReplace", WUMCU_Set_Register, 2, 0x0F, 0xF0, 0x0F, 5},
    {"ClearAllGivesZero", WUMCU_Clear_Register, 3, 0xFF, 0xA5, 0x00, 0},
    {"ClearAllLeavesABit", WUMCU_Clear_Register, 3, 0xFF, 0xA5, 0x01, 5},
    {"ClearMasksOut", WUMCU_Clear_Register, 3, 0x0F, 0xFF, 0xF0, 0},
    {"ClearLeavesAMaskBit", WUMCU_Clear_Register, 3, 0x0F, 0xFF, 0xF1, 5},
};

// Built on BoxFixture directly rather than Pins, so no register file answers and every reply comes
// from the script.
class ReadBack : public BoxFixture<::testing::TestWithParam<ReadBackCase>> {};

TEST_P(ReadBack, JudgesTheValueAfter) {
    const ReadBackCase& c = GetParam();
    // The reply data puts the value before in byte 2 and the value after in byte 3; bytes 0 and 1
    // are zero.
    box().script({Answer::automatic(), Answer::reply(0x05, c.command, 0, {0x00, 0x00, c.before, c.after})});
    EXPECT_EQ(c.call(0x0123, c.operand, 1), c.result);
    // Write, set and clear all send five bytes: the prefix, the command, the big-endian register
    // and the operand.
    EXPECT_EQ(sent()[0].out, (Bytes{0x05, c.command, 0x01, 0x23, c.operand}));
}

INSTANTIATE_TEST_SUITE_P(RegisterCommands, ReadBack, ::testing::ValuesIn(ReadBacks),
                         [](const auto& row) { return row.param.name; });

// Single-pin reads: (export, register, register value) -> result.
struct PinRead {
    std::string name;
    int32_t (*call)(uint16_t);
    uint16_t reg;
    uint8_t value;
    int32_t result;
};

std::ostream& operator<<(std::ostream& os, const PinRead& c) { return os << c.name; }

// Each export reads one bit of one register. At 0x0608, 0x08 reads as SFP present and XFP absent,
// and 0x10 reads the reverse. QSFP at 0x0668 is absent with 0x08 and present with 0xF7. Interrupt
// reads the same bit 0x01 of 0x0668 as IntL.
const std::vector<PinRead> PinReads = {
    {"SFPPresentOn08", WUPin_Read_SFP_In, 0x0608, 0x08, 1},
    {"XFPAbsentOn08", WUPin_Read_XFP_In, 0x0608, 0x08, 0},
    {"SFPAbsentOn10", WUPin_Read_SFP_In, 0x0608, 0x10, 0},
    {"XFPPresentOn10", WUPin_Read_XFP_In, 0x0608, 0x10, 1},
    {"QSFPAbsentOn08", WUPin_Read_QSFP_In, 0x0668, 0x08, 0},
    {"QSFPPresentOnF7", WUPin_Read_QSFP_In, 0x0668, 0xF7, 1},
    {"TxFaultSet", WUPin_Read_Tx_Fault, 0x0648, 0x04, 1},
    {"TxFaultClear", WUPin_Read_Tx_Fault, 0x0648, 0xFB, 0},
    {"RxLOSSet", WUPin_Read_Rx_LOS, 0x0648, 0x08, 1},
    {"RxLOSClear", WUPin_Read_Rx_LOS, 0x0648, 0xF7, 0},
    {"IntLSet", WUPin_Read_IntL, 0x0668, 0x01, 1},
    {"InterruptIsIntL", WUPin_Read_Interrupt, 0x0668, 0x01, 1},
    {"InterruptClear", WUPin_Read_Interrupt, 0x0668, 0xFE, 0},
    {"ModNRSet", WUPin_Read_Mod_NR, 0x07E8, 0x01, 1},
    {"ModNRClear", WUPin_Read_Mod_NR, 0x07E8, 0x00, 0},
};

class PinLevel : public Pins, public ::testing::WithParamInterface<PinRead> {};

TEST_P(PinLevel, ReadsItsBit) {
    const PinRead& c = GetParam();
    // Sets the register before the call so the responder's read reply carries this value.
    registers_->set(c.reg, c.value);
    EXPECT_EQ(c.call(1), c.result);
    // Each single-pin read sends exactly one read of its register and nothing else.
    EXPECT_EQ(requests(), std::vector<Request>{read(c.reg)});
}

INSTANTIATE_TEST_SUITE_P(SinglePins, PinLevel, ::testing::ValuesIn(PinReads),
                         [](const auto& row) { return row.param.name; });

// Presence reads fold every failure into -1; level reads pass it on.
struct PinFailure {
    std::string name;
    uint16_t device_index;
    std::vector<Answer> script;
    int32_t code;
};

std::ostream& operator<<(std::ostream& os, const PinFailure& c) { return os << c.name; }

// Codes by the step that fails: 1 for device index 0 with nothing sent, 2 for a failed send, 3 for
// a failed receive, 4 for a reply echoing command 0x01 to a read, and 5 for a nonzero status in
// the reply.
const std::vector<PinFailure> PinFailures = {
    {"IndexZero", 0, {}, 1},
    {"SendFails", 1, {Answer::failure()}, 2},
    {"ReceiveFails", 1, {Answer::automatic(), Answer::failure()}, 3},
    {"EchoMismatch", 1, {Answer::automatic(), Answer::reply(0x05, 0x01, 0, {0, 0, 0})}, 4},
    {"DeviceStatus", 1, {Answer::automatic(), Answer::reply(0x05, 0x00, 2, {0, 0, 0})}, 5},
};

class PinReadFailure : public Pins, public ::testing::WithParamInterface<PinFailure> {};

TEST_P(PinReadFailure, FoldsForPresenceAndPassesForLevels) {
    const PinFailure& c = GetParam();
    for (auto presence : {WUPin_Read_SFP_In, WUPin_Read_XFP_In, WUPin_Read_QSFP_In}) {
        // The script is set again before each call, so every export meets the same failure at the
        // same step.
        box().script(c.script);
        EXPECT_EQ(presence(c.device_index), -1);
    }
    for (auto level : {WUPin_Read_Tx_Fault, WUPin_Read_Rx_LOS, WUPin_Read_IntL, WUPin_Read_Interrupt,
                       WUPin_Read_Mod_NR}) {
        box().script(c.script);
        EXPECT_EQ(level(c.device_index), c.code);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFailure, PinReadFailure, ::testing::ValuesIn(PinFailures),
                         [](const auto& row) { return row.param.name; });

TEST_F(Pins, ModuleInReadsEachRegisterOnceAndInvertsTheFlags) {
    registers_->set(0x0608, 0x08);  // SFP present, XFP absent
    // QSFP reads present with 0x0668 at zero, since its presence bit is clear.
    registers_->set(0x0668, 0x00);  // QSFP present
    // 0xEE marks an output the call never wrote.
    uint8_t sfp = 0xEE, xfp = 0xEE, qsfp = 0xEE;
    // Both SFP and XFP come from the single read of 0x0608.
    ASSERT_EQ(WUPin_Read_Module_In(&sfp, &xfp, &qsfp, 1), 0);
    EXPECT_EQ(sfp, 1);
    EXPECT_EQ(xfp, 0);
    EXPECT_EQ(qsfp, 1);
    EXPECT_EQ(requests(), (std::vector<Request>{read(0x0608), read(0x0668)}));
}

TEST_F(Pins, ModuleInWritesNoFlagWhenTheSecondReadFails) {
    // The first read's send and receive and the second read's send go to the register file; the
    // second read's reply carries status 4, so the call returns 5.
    box().script({Answer::automatic(), Answer::automatic(), Answer::automatic(),
                  Answer::reply(0x05, 0x00, 4, {0, 0, 0})});
    uint8_t sfp = 0xEE, xfp = 0xEE, qsfp = 0xEE;
    EXPECT_EQ(WUPin_Read_Module_In(&sfp, &xfp, &qsfp, 1), 5);
    EXPECT_EQ(requests(), (std::vector<Request>{read(0x0608), read(0x0668)}));
    // No flag is written even though the first read succeeded, so outputs are set only after both
    // reads pass.
    EXPECT_EQ(sfp, 0xEE);
    EXPECT_EQ(xfp, 0xEE);
    EXPECT_EQ(qsfp, 0xEE);
}

TEST_F(Pins, LowSpeedReadReadsThreeRegistersAndKeepsTheLevels) {
    // 0x0C holds both 0x04 and 0x08, the Tx_Fault and Rx_LOS bits.
    registers_->set(0x0648, 0x0C);  // Tx_Fault and Rx_LOS set
    registers_->set(0x0668, 0xFE);  // IntL clear
    registers_->set(0x07E8, 0x01);  // Mod_NR set
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(WUPin_Low_Speed_Read(&out[0], &out[1], &out[2], &out[3], 1), 0);
    // Outputs are in Tx_Fault, Rx_LOS, IntL, Mod_NR order, and each is the raw bit: IntL's clear
    // bit in 0xFE gives 0.
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 1, 0, 1}));
    EXPECT_EQ(requests(), (std::vector<Request>{read(0x0648), read(0x0668), read(0x07E8)}));
}

TEST_F(Pins, LowSpeedReadWritesNothingWhenTheLastReadFails) {
    // Four automatic answers carry the first two reads; the fifth fails the third read's send,
    // giving code 2.
    box().script({Answer::automatic(), Answer::automatic(), Answer::automatic(), Answer::automatic(),
                  Answer::failure()});
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(WUPin_Low_Speed_Read(&out[0], &out[1], &out[2], &out[3], 1), 2);
    // The failed send still appears among the sent transfers.
    EXPECT_EQ(requests(), (std::vector<Request>{read(0x0648), read(0x0668), read(0x07E8)}));
    EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0xEE));
}

// Single controls: (export, level) -> the one write. Levels other than 0 and
// 1 are refused with the other argument limits.
struct ControlCase {
    std::string name;
    int32_t (*call)(uint8_t, uint16_t);
    uint8_t level;
    // The register written when the level is high; a low level writes the next address, e.g.
    // 0x0685 and 0x0686 for Tx_Dis.
    uint16_t reg;
    uint8_t mask;
};

std::ostream& operator<<(std::ostream& os, const ControlCase& c) { return os << c.name; }

// ModSelL and Mod_DeSel treat 2 and 7 as high, so any nonzero flag drives them high, and they
// share Tx_Dis's and RS0's registers. P_Down uses LPMode's registers.
const std::vector<ControlCase> Controls = {
    {"TxDisHigh", WUPin_Control_Tx_Dis, 1, 0x0685, 0x01},
    {"TxDisLow", WUPin_Control_Tx_Dis, 0, 0x0686, 0x01},
    {"LPModeHigh", WUPin_Control_LPMode, 1, 0x07E5, 0x02},
    {"LPModeLow", WUPin_Control_LPMode, 0, 0x07E6, 0x02},
    {"PDownIsLPModeHigh", WUPin_Control_P_Down, 1, 0x07E5, 0x02},
    {"PDownIsLPModeLow", WUPin_Control_P_Down, 0, 0x07E6, 0x02},
    {"RS0High", WUPin_Control_RS0, 1, 0x0645, 0x40},
    {"RS0Low", WUPin_Control_RS0, 0, 0x0646, 0x40},
    {"ModSelLFlag2IsHigh", WUPin_Control_ModSelL, 2, 0x0685, 0x01},
    {"ModSelLZeroIsLow", WUPin_Control_ModSelL, 0, 0x0686, 0x01},
    {"ModDeSelFlag7IsHigh", WUPin_Control_Mod_DeSel, 7, 0x0645, 0x40},
    {"ModDeSelZeroIsLow", WUPin_Control_Mod_DeSel, 0, 0x0646, 0x40},
};

class PinControl : public Pins, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(PinControl, WritesTheMaskIntoSetOrClear) {
    const ControlCase& c = GetParam();
    EXPECT_EQ(c.call(c.level, 1), 0);
    // Every control is one write (command 1) of the pin's mask, never a set or clear command.
    EXPECT_EQ(requests(), std::vector<Request>{write(c.reg, c.mask)});
}

TEST_P(PinControl, ReportsAWriteThatDidNotTake) {
    const ControlCase& c = GetParam();
    // The value after is ~mask, which can never equal the mask written, so the read-back test
    // fails with 5.
    box().script({Answer::automatic(), Answer::reply(0x05, 0x01, 0, {0, 0, 0, static_cast<uint8_t>(~c.mask)})});
    EXPECT_EQ(c.call(c.level, 1), 5);
}

INSTANTIATE_TEST_SUITE_P(SingleControls, PinControl, ::testing::ValuesIn(Controls),
                         [](const auto& row) { return row.param.name; });

// Low_Speed_Control: (levels) -> the writes in order.
struct LowSpeedCase {
    std::string name;
    uint8_t tx_dis, lp_mode, rs0;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
};

std::ostream& operator<<(std::ostream& os, const LowSpeedCase& c) { return os << c.name; }

// A level other than 0 or 1 (2 or 0xFF here) leaves that pin alone, and NoPinDriven sends nothing
// yet returns 0. The writes run Tx_Dis, LPMode, RS0.
const std::vector<LowSpeedCase> LowSpeedCases = {
    {"NoPinDriven", 2, 2, 2, {}},
    {"LPModeHighRS0Low", 2, 1, 0, {{0x07E5, 0x02}, {0x0646, 0x40}}},
    {"AllThree", 1, 0, 1, {{0x0685, 0x01}, {0x07E6, 0x02}, {0x0645, 0x40}}},
    {"TxDisLowLPModeHigh", 0, 1, 0xFF, {{0x0686, 0x01}, {0x07E5, 0x02}}},
};

class LowSpeedControl : public Pins, public ::testing::WithParamInterface<LowSpeedCase> {};

TEST_P(LowSpeedControl, DrivesTxDisLPModeRS0InOrder) {
    const LowSpeedCase& c = GetParam();
    EXPECT_EQ(WUPin_Low_Speed_Control(c.tx_dis, c.lp_mode, c.rs0, 1), 0);
    std::vector<Request> expected;
    for (const auto& [reg, mask] : c.writes) expected.push_back(write(reg, mask));
    EXPECT_EQ(requests(), expected);
}

INSTANTIATE_TEST_SUITE_P(Orders, LowSpeedControl, ::testing::ValuesIn(LowSpeedCases),
                         [](const auto& row) { return row.param.name; });

TEST_F(Pins, LowSpeedControlStopsAtTheFailedWriteAndUndoesNothing) {
    // Tx_Dis goes through; the LPMode write fails on the wire.
    box().script({Answer::automatic(), Answer::automatic(), Answer::failure()});
    EXPECT_EQ(WUPin_Low_Speed_Control(1, 0, 1, 1), 2);
    EXPECT_EQ(requests(), (std::vector<Request>{write(0x0685, 0x01), write(0x07E6, 0x02)}));
    // The completed Tx_Dis write stays in the register; nothing is rolled back.
    EXPECT_EQ(registers_->get(0x0685), 0x01);
}

TEST_F(Pins, LowSpeedControlReportsAReadBackMismatch) {
    // Tx_Dis passes; LPMode's reply shows value after 0 instead of 0x02, so RS0 is never written.
    box().script({Answer::automatic(), Answer::automatic(), Answer::automatic(),
                  Answer::reply(0x05, 0x01, 0, {0, 0, 0, 0})});
    EXPECT_EQ(WUPin_Low_Speed_Control(1, 0, 1, 1), 5);
    EXPECT_EQ(requests(), (std::vector<Request>{write(0x0685, 0x01), write(0x07E6, 0x02)}));
}

TEST_F(Pins, LowSpeedControlBadIndexStopsAtTheFirstWrite) {
    // The levels are all valid, so index 0 is what refuses the call with 1 before anything is
    // sent.
    EXPECT_EQ(WUPin_Low_Speed_Control(2, 1, 1, 0), 1);
    EXPECT_TRUE(sent().empty());
}

}  // namespace
