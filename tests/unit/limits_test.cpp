// Argument limits come before the device index: a refused argument sends
// nothing and gives its code whatever the index is. The largest accepted
// counts are on the wire in the family tests.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "box_fixture.h"

using testing_support::BoxFixture;

namespace {

// Read calls write into this buffer. Each case puts a marker in its first byte, so any write into
// it before the refusal would show.
uint8_t scratch[2048];
// The same storage, seen as const, is the source for the write calls. Every row expects a refusal,
// so its contents never reach a packet.
const uint8_t* const data = scratch;
// This is the output of the Vcc reads. It is set to -7 before each call so that a stored reading
// would show.
int32_t value;

// Each row is one refused call with every argument fixed except the device index, plus the code it
// must return: 32 for counts and selectors, 1 for pin levels and the unsupported read.
struct Refusal {
    std::string name;
    // A plain function pointer only accepts captureless lambdas, which is why the buffers and
    // output the calls use are globals rather than captures.
    int32_t (*call)(uint16_t device_index);
    int32_t result;
};

// GoogleTest prints parameters through this, so a failure names its row instead of dumping the
// struct's bytes.
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }

const std::vector<Refusal> Refusals = {
    // I2C: what the request and reply packets hold.
    {"I2CRead514", [](uint16_t d) { return WUI2C_ReadArray(0xA0, 0, 514, scratch, d); }, 32},
    {"I2CReadOpt1_514", [](uint16_t d) { return WUI2C_ReadArray_OPT1(0xA0, 0, 514, scratch, 1, d); }, 32},
    {"I2CReadFFFF", [](uint16_t d) { return WUI2C_ReadArray(0xA0, 0, 0xFFFF, scratch, d); }, 32},
    {"I2CWrite571", [](uint16_t d) { return WUI2C_WriteArray(0xA0, 0, 571, data, d); }, 32},
    {"I2CWriteOpt1_570", [](uint16_t d) { return WUI2C_WriteArray_OPT1(0xA0, 0, 570, data, 1, d); }, 32},
    // C2 and PDI blocks.
    {"C2WriteFlash257", [](uint16_t d) { return WUC2_WriteFlash(0, 257, data, d); }, 32},
    {"C2ReadFlash257", [](uint16_t d) { return WUC2_ReadFlash(0, 257, scratch, d); }, 32},
    {"PDIWriteFlash513", [](uint16_t d) { return WUPDI_WriteFlashBytes(0, 513, data, d); }, 32},
    {"PDIReadFlash513", [](uint16_t d) { return WUPDI_ReadFlashBytes(0, 513, scratch, d); }, 32},
    {"PDIWriteEEPROM513", [](uint16_t d) { return WUPDI_WriteEEPROMBytes(0, 513, data, d); }, 32},
    {"PDIReadEEPROM513", [](uint16_t d) { return WUPDI_ReadEEPROMBytes(0, 513, scratch, d); }, 32},
    // Block protocol.
    {"BLWriteFlash1025", [](uint16_t d) { return WUBL_WriteFlashBytes(0, 1025, data, d); }, 32},
    {"BLWriteEEPROM1025", [](uint16_t d) { return WUBL_WriteEEPROMBytes(0, 1025, data, d); }, 32},
    {"BLReadFlash1025", [](uint16_t d) { return WUBL_ReadFlashBytes(0, 1025, scratch, d); }, 32},
    {"BLReadEEPROM1025", [](uint16_t d) { return WUBL_ReadEEPROMBytes(0, 1025, scratch, d); }, 32},
    {"FWWriteFlash1025", [](uint16_t d) { return WUFW_WriteFlashBytes(0, 1025, data, d); }, 32},
    {"FWWriteEEPROM1025", [](uint16_t d) { return WUFW_WriteEEPROMBytes(0, 1025, data, d); }, 32},
    {"FWReadFlash1025", [](uint16_t d) { return WUFW_ReadFlashBytes(0, 1025, scratch, d); }, 32},
    {"FWReadEEPROMFFFF", [](uint16_t d) { return WUFW_ReadEEPROMBytes(0, 0xFFFF, scratch, d); }, 32},
    // Selectors.
    {"ReadVccRail0", [](uint16_t d) { return WUGeneral_ReadVcc(0, &value, d); }, 32},
    {"ReadVccRail2", [](uint16_t d) { return WUGeneral_ReadVcc(2, &value, d); }, 32},
    {"ReadVccRail4", [](uint16_t d) { return WUGeneral_ReadVcc(4, &value, d); }, 32},
    {"ReadVccRail6", [](uint16_t d) { return WUGeneral_ReadVcc(6, &value, d); }, 32},
    {"ReadVccRail255", [](uint16_t d) { return WUGeneral_ReadVcc(255, &value, d); }, 32},
    {"CSFPMode3", [](uint16_t d) { return WUGeneral_SwitchCSFPMode(3, d); }, 32},
    {"CSFPMode255", [](uint16_t d) { return WUGeneral_SwitchCSFPMode(255, d); }, 32},
    {"SFPJackMode3", [](uint16_t d) { return WUGeneral_SFPJackMode(3, d); }, 32},
    // Pin levels other than 0 and 1.
    {"TxDisLevel2", [](uint16_t d) { return WUPin_Control_Tx_Dis(2, d); }, 1},
    {"TxDisLevelFF", [](uint16_t d) { return WUPin_Control_Tx_Dis(0xFF, d); }, 1},
    {"LPModeLevel2", [](uint16_t d) { return WUPin_Control_LPMode(2, d); }, 1},
    {"PDownLevel2", [](uint16_t d) { return WUPin_Control_P_Down(2, d); }, 1},
    {"RS0Level2", [](uint16_t d) { return WUPin_Control_RS0(2, d); }, 1},
    // Not supported at all.
    {"ReadArrayCurrentAddr", [](uint16_t d) { return WUI2C_ReadArray_CurrentAddr(0xA0, 16, 0, d); }, 1},
};

// The parameter pairs a row with a device index. BoxFixture supplies sent(), which is checked
// after the call.
class Limits : public BoxFixture<::testing::TestWithParam<std::tuple<Refusal, uint16_t>>> {};

TEST_P(Limits, RefuseBeforeTheBoxIsSelected) {
    // Each row runs against every index in the list, so refusal cannot depend on whether a box
    // exists at that index.
    const auto& [refusal, device_index] = GetParam();
    scratch[0] = 0xEE;
    value = -7;
    // The code must come from the argument check alone; it must not come from a lookup of the
    // device index.
    EXPECT_EQ(refusal.call(device_index), refusal.result);
    EXPECT_TRUE(sent().empty());
    // An untouched marker shows that the refused read filled no part of the caller's buffer.
    EXPECT_EQ(scratch[0], 0xEE);
    EXPECT_EQ(value, -7);
}

// The 33 rows times the 3 indexes give 99 cases.
INSTANTIATE_TEST_SUITE_P(AnyIndex, Limits,
                         ::testing::Combine(::testing::ValuesIn(Refusals), ::testing::Values<uint16_t>(0, 1, 9)),
                         [](const auto& row) {
                             // A name such as "I2CRead514_Index9" stays unique and uses only
                             // letters, digits and underscores, as GoogleTest requires of
                             // parameter names.
                             return std::get<0>(row.param).name + "_Index" +
                                    std::to_string(std::get<1>(row.param));
                         });

}  // namespace
