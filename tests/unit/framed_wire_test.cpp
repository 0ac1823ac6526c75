// Every framed export on the wire: the exact OUT data stage (zero fill
// included), the setup packets, the IN length, and what reaches the caller.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "box_fixture.h"

using testing_support::Answer;
using testing_support::BoxFixture;
using testing_support::counting;
using testing_support::padded;
using testing_support::setupOf;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One export's expected traffic: the request it must send, the IN length it must ask for (the
// 3-byte reply header plus the data), the reply data scripted back, and what reaches the caller's
// buffer or int.
struct WireCase {
    std::string name;
    // Runs the export on device 1; `out` is a 600-byte buffer preset to 0xEE.
    std::function<int32_t(uint8_t* out, int32_t* value)> call;
    Bytes request;          // the whole OUT data stage
    int in_length;          // -1: the export reads no reply
    Bytes reply_data = {};  // the data after the reply header
    // Delivery can be only part of the reply. Of MCURead's reply data 0x11 0x22 0x5A only 0x5A
    // reaches the caller, and the MCU writes deliver none of their four data bytes.
    Bytes delivered = {};   // what the caller's buffer then starts with
    // When empty, the int slot must keep the -7 preset from the test body.
    std::optional<int32_t> value = std::nullopt;
};

std::ostream& operator<<(std::ostream& os, const WireCase& c) { return os << c.name; }

// Fixed bytes whose positions in the I2C requests are checked: device, then register, then the
// 16-bit count, then Opt for the OPT1 variants.
constexpr uint8_t Dev = 0xA0;
constexpr uint8_t Reg = 0x10;
constexpr uint8_t Opt = 0x5C;

// The box serial reads ask for 11 and 19 bytes, 3 plus 8 and 3 plus 16. The writes append the
// serial right after the two command bytes.
const Bytes Serial8 = counting(8, 0x30);
const Bytes Serial16 = counting(16, 0x50);
const Bytes Data300 = counting(300, 1);
// 510 bytes are 255 flash words, the largest word count one ISP byte can hold.
// ISPReadFlashWords255 therefore asks for 513 = 3 + 510.
const Bytes Data510 = counting(510, 2);
// PDIWriteFlash512 and PDIReadFlash512 send the address 0x00012345 as four big-endian bytes, then
// 512 as 0x02 0x00.
const Bytes Data512 = counting(512, 3);
// I2C counts travel big-endian: 569 goes out as 0x02 0x39, and 570 below as 0x02 0x3A.
const Bytes Data569 = counting(569, 4);
const Bytes Data570 = counting(570, 5);
// The C2 count keeps only its low byte, so 256 goes out as 0x00. C2ReadFlash256 still asks for 259
// bytes, while C2ReadFlash0 sends the identical request and asks for 3.
const Bytes Data256 = counting(256, 6);
const Bytes Version = counting(22);

// Appends the payload directly after the parameters, as the I2C and serial-number writes expect. A
// 300-byte I2C write, for example, sends 0x01 0x2C as its count and its data from byte 6.
Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Each request begins with the family and command bytes that the scripted reply echoes, so
// GetVersion asks for 25 = 3 + 22. GetVersion's pointers at offsets 0, 3, 14 and 18 lay its four
// pieces end to end. The single getters deliver slices of the same reply: bytes 0–2, 3–13, 14–17
// and 18–21. ReadVcc takes its two data bytes big-endian and unsigned, so 0x12 0x34 gives 4660 and
// 0x80 0x01 gives 32769, never a negative value.
const std::vector<WireCase> Cases = {
    // General
    {"GetVersion", [](uint8_t* o, int32_t*) { return WUGeneral_GetVersion(o, o + 3, o + 14, o + 18, 1); },
     {0x00, 0x00}, 25, Version, Version},
    {"GetMCUDeviceID", [](uint8_t* o, int32_t*) { return WUGeneral_GetMCUDeviceID(o, 1); }, {0x00, 0x00}, 25,
     Version, {0x00, 0x01, 0x02}},
    {"GetMCUSN", [](uint8_t* o, int32_t*) { return WUGeneral_GetMCUSN(o, 1); }, {0x00, 0x00}, 25, Version,
     counting(11, 3)},
    {"GetFWVersion", [](uint8_t* o, int32_t*) { return WUGeneral_GetFWVersion(o, 1); }, {0x00, 0x00}, 25, Version,
     {0x0E, 0x0F, 0x10, 0x11}},
    {"GetBLVersion", [](uint8_t* o, int32_t*) { return WUWUGeneral_GetBLVersion(o, 1); }, {0x00, 0x00}, 25,
     Version, {0x12, 0x13, 0x14, 0x15}},
    {"ResetTestBoard", [](uint8_t*, int32_t*) { return WUGeneral_ResetTestBoard(1); }, {0x00, 0x01}, -1},
    {"ReadVccRail3", [](uint8_t*, int32_t* v) { return WUGeneral_ReadVcc(3, v, 1); }, {0x00, 0x02, 0x03}, 5,
     {0x12, 0x34}, {}, 4660},
    {"ReadVccNeverNegative", [](uint8_t*, int32_t* v) { return WUGeneral_ReadVcc(5, v, 1); }, {0x00, 0x02, 0x05},
     5, {0xFF, 0xFF}, {}, 65535},
    {"ReadVcc_1", [](uint8_t*, int32_t* v) { return WUGerneral_ReadVcc_1(v, 1); }, {0x00, 0x02, 0x01}, 5,
     {0x01, 0x00}, {}, 256},
    {"ReadVcc_3", [](uint8_t*, int32_t* v) { return WUGerneral_ReadVcc_3(v, 1); }, {0x00, 0x02, 0x03}, 5,
     {0x00, 0x07}, {}, 7},
    {"ReadVcc_5", [](uint8_t*, int32_t* v) { return WUGerneral_ReadVcc_5(v, 1); }, {0x00, 0x02, 0x05}, 5,
     {0x80, 0x01}, {}, 32769},
    {"NumberDisplay", [](uint8_t*, int32_t*) { return WUGeneral_NumberDisplay(0x42, 1); }, {0x00, 0x03, 0x42}, 3},
    {"LEDControl", [](uint8_t*, int32_t*) { return WUGeneral_LEDControl(2, 0x81, 1); }, {0x00, 0x04, 0x02, 0x81},
     3},
    {"SwitchCSFPMode", [](uint8_t*, int32_t*) { return WUGeneral_SwitchCSFPMode(2, 1); }, {0x00, 0x05, 0x02}, 3},
    {"SFPJackMode", [](uint8_t*, int32_t*) { return WUGeneral_SFPJackMode(1, 1); }, {0x00, 0x05, 0x01}, 3},
    {"BoxSNRead", [](uint8_t* o, int32_t*) { return WUGeneral_BoxSNRead(o, 1); }, {0x00, 0x06}, 11, Serial8,
     Serial8},
    {"BoxExternalSNRead", [](uint8_t* o, int32_t*) { return WUGeneral_BoxExternalSNRead(o, 1); }, {0x00, 0x07},
     19, Serial16, Serial16},
    {"BoxExternalSNWrite", [](uint8_t*, int32_t*) { return WUGeneral_BoxExternalSNWrite(Serial16.data(), 1); },
     concat({0x00, 0x08}, Serial16), 3},
    // Internal and Legacy
    {"InternalSetResetFlag", [](uint8_t*, int32_t*) { return WUInternal_SetResetFlag(1); }, {0xC8, 0x00}, 3},
    {"InternalBoxSNWrite", [](uint8_t*, int32_t*) { return WUInternal_BoxSNWrite(Serial8.data(), 1); },
     concat({0xC8, 0x01}, Serial8), 3},
    {"LegacySetResetFlag", [](uint8_t*, int32_t*) { return WULegacy_Internal_SetResetFlag(1); }, {0x00, 0x02}, 3},
    // MCU
    {"MCURead", [](uint8_t* o, int32_t*) { return WUMCU_Read_Register(0x07E8, o, 1); }, {0x05, 0x00, 0x07, 0xE8},
     6, {0x11, 0x22, 0x5A}, {0x5A}},
    {"MCUWrite", [](uint8_t*, int32_t*) { return WUMCU_Write_Register(0x1234, 0x55, 1); },
     {0x05, 0x01, 0x12, 0x34, 0x55}, 7, {0x00, 0x00, 0xAA, 0x55}},
    {"MCUSet", [](uint8_t*, int32_t*) { return WUMCU_Set_Register(0x0645, 0x40, 1); },
     {0x05, 0x02, 0x06, 0x45, 0x40}, 7, {0x00, 0x00, 0x01, 0x41}},
    {"MCUClear", [](uint8_t*, int32_t*) { return WUMCU_Clear_Register(0x0646, 0x40, 1); },
     {0x05, 0x03, 0x06, 0x46, 0x40}, 7, {0x00, 0x00, 0x41, 0x01}},
    // I2C: data right behind the parameters, counts big-endian.
    {"I2CReadCount0", [](uint8_t* o, int32_t*) { return WUI2C_ReadArray(Dev, Reg, 0, o, 1); },
     {0x01, 0x00, Dev, Reg, 0x00, 0x00}, 3},
    {"I2CReadCount256", [](uint8_t* o, int32_t*) { return WUI2C_ReadArray(Dev, Reg, 256, o, 1); },
     {0x01, 0x00, Dev, Reg, 0x01, 0x00}, 259, Data256, Data256},
    {"I2CReadCount513", [](uint8_t* o, int32_t*) { return WUI2C_ReadArray(Dev, Reg, 513, o, 1); },
     {0x01, 0x00, Dev, Reg, 0x02, 0x01}, 516, counting(513, 9), counting(513, 9)},
    {"I2CWriteCount300", [](uint8_t*, int32_t*) { return WUI2C_WriteArray(Dev, Reg, 300, Data300.data(), 1); },
     concat({0x01, 0x01, Dev, Reg, 0x01, 0x2C}, Data300), 3},
    {"I2CWriteCount0", [](uint8_t*, int32_t*) { return WUI2C_WriteArray(Dev, Reg, 0, nullptr, 1); },
     {0x01, 0x01, Dev, Reg, 0x00, 0x00}, 3},
    {"I2CWriteCount570", [](uint8_t*, int32_t*) { return WUI2C_WriteArray(Dev, Reg, 570, Data570.data(), 1); },
     concat({0x01, 0x01, Dev, Reg, 0x02, 0x3A}, Data570), 3},
    {"I2CReadOpt1", [](uint8_t* o, int32_t*) { return WUI2C_ReadArray_OPT1(Dev, Reg, 16, o, Opt, 1); },
     {0x01, 0x02, Dev, Reg, 0x00, 0x10, Opt}, 19, counting(16, 0x80), counting(16, 0x80)},
    {"I2CWriteOpt1Count1",
     [](uint8_t*, int32_t*) {
         const uint8_t data = 0x99;
         // With a count of 1, the single data byte sits right after Opt at byte 7 of the request,
         // with no padding.
         return WUI2C_WriteArray_OPT1(Dev, Reg, 1, &data, Opt, 1);
     },
     {0x01, 0x03, Dev, Reg, 0x00, 0x01, Opt, 0x99}, 3},
    {"I2CWriteOpt1Count569",
     [](uint8_t*, int32_t*) { return WUI2C_WriteArray_OPT1(Dev, Reg, 569, Data569.data(), Opt, 1); },
     concat({0x01, 0x03, Dev, Reg, 0x02, 0x39, Opt}, Data569), 3},
    // ISP: bulk data from byte 64, counts one byte.
    {"ISPEnableInterface", [](uint8_t*, int32_t*) { return WUISP_EnableInterface(0x05, 1); }, {0x02, 0x00, 0x05},
     3},
    {"ISPDisableInterface", [](uint8_t*, int32_t*) { return WUISP_DisableInterface(1); }, {0x02, 0x01}, 3},
    {"ISPReadDeviceID", [](uint8_t* o, int32_t*) { return WUISP_ReadDeviceID(o, 1); }, {0x02, 0x02}, 6,
     {0x1E, 0x95, 0x41}, {0x1E, 0x95, 0x41}},
    {"ISPEraseDevice", [](uint8_t*, int32_t*) { return WUISP_EraseDevice(1); }, {0x02, 0x03}, 3},
    {"ISPReadCalibrationBytes", [](uint8_t* o, int32_t*) { return WUISP_ReadCalibrationBytes(o, 1); },
     {0x02, 0x04}, 6, {0xA1, 0xA2, 0xA3}, {0xA1, 0xA2, 0xA3}},
    {"ISPWriteLockBits", [](uint8_t*, int32_t*) { return WUISP_WriteLockBits(0x3C, 1); }, {0x02, 0x05, 0x3C}, 3},
    {"ISPReadLockBits", [](uint8_t* o, int32_t*) { return WUISP_ReadLockBits(o, 1); }, {0x02, 0x06}, 4, {0xC3},
     {0xC3}},
    {"ISPWriteExtendedFuse", [](uint8_t*, int32_t*) { return WUISP_WriteExtendedFuseByte(0xFD, 1); },
     {0x02, 0x07, 0xFD}, 3},
    {"ISPReadExtendedFuse", [](uint8_t* o, int32_t*) { return WUISP_ReadExtendedFuseByte(o, 1); }, {0x02, 0x08},
     4, {0xFD}, {0xFD}},
    {"ISPWriteHighFuse", [](uint8_t*, int32_t*) { return WUISP_WriteHighFuseByte(0xD9, 1); }, {0x02, 0x09, 0xD9},
     3},
    {"ISPReadHighFuse", [](uint8_t* o, int32_t*) { return WUISP_ReadHighFuseByte(o, 1); }, {0x02, 0x0A}, 4,
     {0xD9}, {0xD9}},
    {"ISPWriteFuse", [](uint8_t*, int32_t*) { return WUISP_WriteFuseByte(0x62, 1); }, {0x02, 0x0B, 0x62}, 3},
    {"ISPReadFuse", [](uint8_t* o, int32_t*) { return WUISP_ReadFuseByte(o, 1); }, {0x02, 0x0C}, 4, {0x62},
     {0x62}},
    {"ISPWriteFlashWords2",
     [](uint8_t*, int32_t*) {
         const uint8_t data[] = {0x70, 0x71, 0x72, 0x73};
         // The count is in words, so 2 words carry these 4 bytes. After zero fill they start at
         // byte 64 of the request, as do the 510 bytes of the 255-word row.
         return WUISP_WriteFlashWords(0x1234, 2, data, 1);
     },
     padded({0x02, 0x0D, 0x12, 0x34, 0x02}, 64, {0x70, 0x71, 0x72, 0x73}), 3},
    {"ISPWriteFlashWords0", [](uint8_t*, int32_t*) { return WUISP_WriteFlashWords(0x1234, 0, nullptr, 1); },
     padded({0x02, 0x0D, 0x12, 0x34, 0x00}, 64), 3},
    {"ISPWriteFlashWords255",
     [](uint8_t*, int32_t*) { return WUISP_WriteFlashWords(0x0080, 255, Data510.data(), 1); },
     padded({0x02, 0x0D, 0x00, 0x80, 0xFF}, 64, Data510), 3},
    {"ISPReadFlashWords255", [](uint8_t* o, int32_t*) { return WUISP_ReadFlashWords(0x0100, 255, o, 1); },
     {0x02, 0x0E, 0x01, 0x00, 0xFF}, 513, Data510, Data510},
    {"ISPWriteEEPROM",
     [](uint8_t*, int32_t*) {
         const uint8_t data[] = {7, 8, 9};
         // The EEPROM count is in bytes, unlike the flash word count, so 3 sends exactly these 3
         // bytes from byte 64.
         return WUISP_WriteEEPROMBytes(0x0020, 3, data, 1);
     },
     padded({0x02, 0x0F, 0x00, 0x20, 0x03}, 64, {7, 8, 9}), 3},
    {"ISPReadEEPROM16", [](uint8_t* o, int32_t*) { return WUISP_ReadEEPROMBytes(0x0030, 16, o, 1); },
     {0x02, 0x10, 0x00, 0x30, 0x10}, 19, counting(16, 0x40), counting(16, 0x40)},
    // C2: only the count's low byte goes on the wire.
    {"C2EnableInterface", [](uint8_t*, int32_t*) { return WUC2_EnableInterface(1); }, {0x04, 0x00}, 3},
    {"C2DisableInterface", [](uint8_t*, int32_t*) { return WUC2_DisableInterface(1); }, {0x04, 0x01}, 3},
    {"C2ReadDeviceID", [](uint8_t* o, int32_t*) { return WUC2_ReadDeviceID(o, 1); }, {0x04, 0x02}, 4, {0x16},
     {0x16}},
    {"C2EraseFlashPage", [](uint8_t*, int32_t*) { return WUC2_EraseFlashPage(0x0102, 1); },
     {0x04, 0x03, 0x01, 0x02}, 3},
    {"C2EraseDevice", [](uint8_t*, int32_t*) { return WUC2_EraseDevice(1); }, {0x04, 0x04}, 3},
    {"C2WriteSFRReg", [](uint8_t*, int32_t*) { return WUC2_WriteSFRReg(0xB2, 0x83, 1); }, {0x04, 0x05, 0xB2, 0x83},
     3},
    {"C2ReadSFRReg", [](uint8_t* o, int32_t*) { return WUC2_ReadSFRReg(0xB2, o, 1); }, {0x04, 0x06, 0xB2}, 4,
     {0x83}, {0x83}},
    {"C2WriteFlash256", [](uint8_t*, int32_t*) { return WUC2_WriteFlash(0x4000, 256, Data256.data(), 1); },
     padded({0x04, 0x07, 0x40, 0x00, 0x00}, 64, Data256), 3},
    {"C2WriteFlash0", [](uint8_t*, int32_t*) { return WUC2_WriteFlash(0x4000, 0, nullptr, 1); },
     padded({0x04, 0x07, 0x40, 0x00, 0x00}, 64), 3},
    {"C2ReadFlash256", [](uint8_t* o, int32_t*) { return WUC2_ReadFlash(0x4000, 256, o, 1); },
     {0x04, 0x08, 0x40, 0x00, 0x00}, 259, Data256, Data256},
    {"C2ReadFlash0", [](uint8_t* o, int32_t*) { return WUC2_ReadFlash(0x4000, 0, o, 1); },
     {0x04, 0x08, 0x40, 0x00, 0x00}, 3},
    {"C2WriteAddress", [](uint8_t*, int32_t*) { return WUC2_WriteAddress(0x7F, 1); }, {0x04, 0x09, 0x7F}, 3},
    {"C2ReadAddress", [](uint8_t* o, int32_t*) { return WUC2_ReadAddress(o, 1); }, {0x04, 0x0A}, 4, {0x3C},
     {0x3C}},
    {"C2WriteData", [](uint8_t*, int32_t*) { return WUC2_WriteData(0x55, 1); }, {0x04, 0x0B, 0x55}, 3},
    {"C2ReadData", [](uint8_t* o, int32_t*) { return WUC2_ReadData(o, 1); }, {0x04, 0x0C}, 4, {0xAA}, {0xAA}},
    // PDI: 32-bit flash addresses, 16-bit EEPROM addresses and counts.
    {"PDIReadDeviceID", [](uint8_t* o, int32_t*) { return WUPDI_ReadDeviceID(o, 1); }, {0x03, 0x00}, 6,
     {0x1E, 0x97, 0x4C}, {0x1E, 0x97, 0x4C}},
    {"PDIEraseDevice", [](uint8_t*, int32_t*) { return WUPDI_EraseDevice(1); }, {0x03, 0x01}, 3},
    {"PDIWriteLockBits", [](uint8_t*, int32_t*) { return WUPDI_WriteLockBits(0xFC, 1); }, {0x03, 0x02, 0xFC}, 3},
    {"PDIReadLockBits", [](uint8_t* o, int32_t*) { return WUPDI_ReadLockBits(o, 1); }, {0x03, 0x03}, 4, {0xFC},
     {0xFC}},
    {"PDIWriteFuseBits", [](uint8_t*, int32_t*) { return WUPDI_WriteFuseBits(2, 0xFF, 1); },
     {0x03, 0x04, 0x02, 0xFF}, 3},
    {"PDIReadFuseBits", [](uint8_t* o, int32_t*) { return WUPDI_ReadFuseBits(o, 1); }, {0x03, 0x05}, 9,
     counting(6, 0xF0), counting(6, 0xF0)},
    {"PDIWriteFlash512",
     [](uint8_t*, int32_t*) { return WUPDI_WriteFlashBytes(0x00012345, 512, Data512.data(), 1); },
     padded({0x03, 0x06, 0x00, 0x01, 0x23, 0x45, 0x02, 0x00}, 64, Data512), 3},
    {"PDIReadFlash512", [](uint8_t* o, int32_t*) { return WUPDI_ReadFlashBytes(0x00012345, 512, o, 1); },
     {0x03, 0x07, 0x00, 0x01, 0x23, 0x45, 0x02, 0x00}, 515, Data512, Data512},
    {"PDIWriteEEPROM0", [](uint8_t*, int32_t*) { return WUPDI_WriteEEPROMBytes(0x0010, 0, nullptr, 1); },
     padded({0x03, 0x08, 0x00, 0x10, 0x00, 0x00}, 64), 3},
    {"PDIWriteEEPROM2",
     [](uint8_t*, int32_t*) {
         const uint8_t data[] = {0xE1, 0xE2};
         // Address 0xABCD and the count go big-endian in two bytes each, and the 2 data bytes
         // still start at byte 64.
         return WUPDI_WriteEEPROMBytes(0xABCD, 2, data, 1);
     },
     padded({0x03, 0x08, 0xAB, 0xCD, 0x00, 0x02}, 64, {0xE1, 0xE2}), 3},
    {"PDIReadEEPROM32", [](uint8_t* o, int32_t*) { return WUPDI_ReadEEPROMBytes(0x0010, 32, o, 1); },
     {0x03, 0x09, 0x00, 0x10, 0x00, 0x20}, 35, counting(32, 0x20), counting(32, 0x20)},
};

class FramedWire : public BoxFixture<::testing::TestWithParam<WireCase>> {};

TEST_P(FramedWire, SendsItsRowAndDeliversTheReply) {
    const WireCase& c = GetParam();
    // Echoing the request's first two bytes with status 0 keeps every row on the success path.
    box().script({Answer::automatic(), Answer::reply(c.request[0], c.request[1], 0, c.reply_data)});
    // 600 bytes exceed the largest delivery, 513 bytes in I2CReadCount513, so an overrun still
    // lands where the loop below checks.
    std::vector<uint8_t> out(600, 0xEE);
    int32_t value = -7;

    ASSERT_EQ(c.call(out.data(), &value), 0);

    const auto transfers = sent();
    // Exports that read no reply must stop after the OUT transfer.
    ASSERT_EQ(transfers.size(), c.in_length < 0 ? 1u : 2u);
    // 0x41 is a host-to-device vendor request to an interface, and 0xC1 is the device-to-host
    // form. The setup length must equal the whole data stage, zero fill included.
    EXPECT_EQ(transfers[0].setup, setupOf(0x41, 0x00, static_cast<uint16_t>(c.request.size())));
    EXPECT_EQ(transfers[0].out, c.request);
    if (c.in_length >= 0) {
        EXPECT_TRUE(transfers[1].in());
        EXPECT_EQ(transfers[1].setup, setupOf(0xC1, 0x00, static_cast<uint16_t>(c.in_length)));
    }
    // Rows that deliver nothing compare empty ranges, and the loop then checks the whole buffer.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.delivered.size())), c.delivered);
    // Nothing beyond what the export hands over.
    for (std::size_t i = c.delivered.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
    // value_or(-7) makes rows without a value require the slot to stay untouched.
    EXPECT_EQ(value, c.value.value_or(-7));
}

// Names each instance after its row, so a failure points straight at the export.
INSTANTIATE_TEST_SUITE_P(AllFramedExports, FramedWire, ::testing::ValuesIn(Cases),
                         [](const auto& row) { return row.param.name; });

}  // namespace
