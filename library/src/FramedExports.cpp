// The exports of the framed families: each is one row of the command table.
#include "pexavowin.h"

#include "Framing.h"

using pexavo::Framed;
using pexavo::RunFramed;

namespace {

// The four version getters read the whole reply and keep one part.
enum class VersionPart { McuDeviceId, McuSn, FwVersion, BlVersion };

// Always asks for all four parts. The caller's buffer goes in the wanted slot and the other three
// slots point at scratch arrays dropped on return. For FwVersion, buffer fills the third slot,
// while mcu_device_id, mcu_sn and bl_version receive the locals.
int32_t GetVersionPart(VersionPart part, uint8_t* buffer, uint16_t device_index) {
    // The scratch arrays are 3, 11, 4 and 4 bytes; in any call, only the three not chosen are
    // used.
    uint8_t mcu_device_id[3];
    uint8_t mcu_sn[11];
    uint8_t fw_version[4];
    uint8_t bl_version[4];
    return WUGeneral_GetVersion(part == VersionPart::McuDeviceId ? buffer : mcu_device_id,
                                part == VersionPart::McuSn ? buffer : mcu_sn,
                                part == VersionPart::FwVersion ? buffer : fw_version,
                                part == VersionPart::BlVersion ? buffer : bl_version, device_index);
}

}  // namespace

extern "C" {

// General.

int32_t PEXAVOWIN_CALL WUGeneral_GetVersion(uint8_t* mcu_device_id, uint8_t* mcu_sn, uint8_t* fw_version,
                                            uint8_t* bl_version, uint16_t device_index) {
    // Passes no parameters and a count of 0. The four caller pointers form the output list in the
    // order mcu_device_id, mcu_sn, fw_version, bl_version, the order GetVersionPart relies on.
    return RunFramed(Framed::General_GetVersion, device_index, {}, 0, nullptr,
                     {mcu_device_id, mcu_sn, fw_version, bl_version});
}
// The exports below share one call shape: the row, device_index, a brace list of parameters, a
// count, a data pointer for writes and a list of output pointers. Trailing arguments are left out
// when unused.
int32_t PEXAVOWIN_CALL WUGeneral_ResetTestBoard(uint16_t device_index) {
    return RunFramed(Framed::General_ResetTestBoard, device_index);
}
int32_t PEXAVOWIN_CALL WUGeneral_ReadVcc(uint8_t rail, int32_t* value, uint16_t device_index) {
    // The rail number is the only parameter, and the reading comes back through value.
    return RunFramed(Framed::General_ReadVcc, device_index, {rail}, 0, nullptr, {value});
}
int32_t PEXAVOWIN_CALL WUGeneral_NumberDisplay(uint8_t number, uint16_t device_index) {
    return RunFramed(Framed::General_NumberDisplay, device_index, {number});
}
int32_t PEXAVOWIN_CALL WUGeneral_LEDControl(uint8_t led, uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::General_LEDControl, device_index, {led, value});
}
int32_t PEXAVOWIN_CALL WUGeneral_SwitchCSFPMode(uint8_t mode, uint16_t device_index) {
    return RunFramed(Framed::General_SwitchCSFPMode, device_index, {mode});
}
// The internal serial is read here but written only through WUInternal_BoxSNWrite. The external
// serial has its own read and write pair just below.
int32_t PEXAVOWIN_CALL WUGeneral_BoxSNRead(uint8_t* serial, uint16_t device_index) {
    return RunFramed(Framed::General_BoxSNRead, device_index, {}, 0, nullptr, {serial});
}
int32_t PEXAVOWIN_CALL WUGeneral_BoxExternalSNRead(uint8_t* serial, uint16_t device_index) {
    return RunFramed(Framed::General_BoxExternalSNRead, device_index, {}, 0, nullptr, {serial});
}
int32_t PEXAVOWIN_CALL WUGeneral_BoxExternalSNWrite(const uint8_t* serial, uint16_t device_index) {
    return RunFramed(Framed::General_BoxExternalSNWrite, device_index, {}, 0, serial);
}
// Each single-part getter costs a full GetVersion exchange. A caller that needs several parts
// saves exchanges by calling WUGeneral_GetVersion once.
int32_t PEXAVOWIN_CALL WUGeneral_GetMCUDeviceID(uint8_t* mcu_device_id, uint16_t device_index) {
    return GetVersionPart(VersionPart::McuDeviceId, mcu_device_id, device_index);
}
int32_t PEXAVOWIN_CALL WUGeneral_GetMCUSN(uint8_t* mcu_sn, uint16_t device_index) {
    return GetVersionPart(VersionPart::McuSn, mcu_sn, device_index);
}
int32_t PEXAVOWIN_CALL WUGeneral_GetFWVersion(uint8_t* fw_version, uint16_t device_index) {
    return GetVersionPart(VersionPart::FwVersion, fw_version, device_index);
}
int32_t PEXAVOWIN_CALL WUWUGeneral_GetBLVersion(uint8_t* bl_version, uint16_t device_index) {
    return GetVersionPart(VersionPart::BlVersion, bl_version, device_index);
}
// These three differ only in the rail constant, 1, 3 or 5, passed to WUGeneral_ReadVcc.
int32_t PEXAVOWIN_CALL WUGerneral_ReadVcc_1(int32_t* value, uint16_t device_index) {
    return WUGeneral_ReadVcc(1, value, device_index);
}
int32_t PEXAVOWIN_CALL WUGerneral_ReadVcc_3(int32_t* value, uint16_t device_index) {
    return WUGeneral_ReadVcc(3, value, device_index);
}
int32_t PEXAVOWIN_CALL WUGerneral_ReadVcc_5(int32_t* value, uint16_t device_index) {
    return WUGeneral_ReadVcc(5, value, device_index);
}
// Another entry to the SwitchCSFPMode row, with mode as its only parameter.
int32_t PEXAVOWIN_CALL WUGeneral_SFPJackMode(uint8_t mode, uint16_t device_index) {
    return WUGeneral_SwitchCSFPMode(mode, device_index);
}

// Internal and Legacy.

int32_t PEXAVOWIN_CALL WUInternal_SetResetFlag(uint16_t device_index) {
    // SetResetFlag exists as two rows with identical arguments. The caller picks the row by
    // choosing between this export and WULegacy_Internal_SetResetFlag.
    return RunFramed(Framed::Internal_SetResetFlag, device_index);
}
int32_t PEXAVOWIN_CALL WUInternal_BoxSNWrite(const uint8_t* serial, uint16_t device_index) {
    return RunFramed(Framed::Internal_BoxSNWrite, device_index, {}, 0, serial);
}
int32_t PEXAVOWIN_CALL WULegacy_Internal_SetResetFlag(uint16_t device_index) {
    return RunFramed(Framed::Legacy_Internal_SetResetFlag, device_index);
}

// MCU registers.

int32_t PEXAVOWIN_CALL WUMCU_Read_Register(uint16_t reg, uint8_t* value, uint16_t device_index) {
    // reg is taken as 16 bits here, while the C2 SFR register exports below take an 8-bit
    // register.
    return RunFramed(Framed::MCU_Read_Register, device_index, {reg}, 0, nullptr, {value});
}
int32_t PEXAVOWIN_CALL WUMCU_Write_Register(uint16_t reg, uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::MCU_Write_Register, device_index, {reg, value});
}
// Write, Set and Clear share the shape {reg, second byte} and differ only in their row. The row
// alone decides whether the second byte is a value or a mask.
int32_t PEXAVOWIN_CALL WUMCU_Set_Register(uint16_t reg, uint8_t mask, uint16_t device_index) {
    return RunFramed(Framed::MCU_Set_Register, device_index, {reg, mask});
}
int32_t PEXAVOWIN_CALL WUMCU_Clear_Register(uint16_t reg, uint8_t mask, uint16_t device_index) {
    return RunFramed(Framed::MCU_Clear_Register, device_index, {reg, mask});
}

// I2C.

int32_t PEXAVOWIN_CALL WUI2C_ReadArray(uint8_t device_address, uint8_t reg, uint16_t count, uint8_t* buffer,
                                       uint16_t device_index) {
    // The I2C device address and register go as parameters, and count gives how many bytes buffer
    // receives. The _OPT1 forms add option as a third parameter and are otherwise the same.
    return RunFramed(Framed::I2C_ReadArray, device_index, {device_address, reg}, count, nullptr, {buffer});
}
int32_t PEXAVOWIN_CALL WUI2C_WriteArray(uint8_t device_address, uint8_t reg, uint16_t count, const uint8_t* data,
                                        uint16_t device_index) {
    return RunFramed(Framed::I2C_WriteArray, device_index, {device_address, reg}, count, data);
}
int32_t PEXAVOWIN_CALL WUI2C_ReadArray_OPT1(uint8_t device_address, uint8_t reg, uint16_t count, uint8_t* buffer,
                                            uint8_t option, uint16_t device_index) {
    return RunFramed(Framed::I2C_ReadArray_OPT1, device_index, {device_address, reg, option}, count, nullptr,
                     {buffer});
}
int32_t PEXAVOWIN_CALL WUI2C_WriteArray_OPT1(uint8_t device_address, uint8_t reg, uint16_t count,
                                             const uint8_t* data, uint8_t option, uint16_t device_index) {
    return RunFramed(Framed::I2C_WriteArray_OPT1, device_index, {device_address, reg, option}, count, data);
}
int32_t PEXAVOWIN_CALL WUI2C_ReadArray_CurrentAddr(uint32_t, uint32_t, uint32_t, uint32_t) {
    return pexavo::ResultBadIndex;
}

// ISP.

int32_t PEXAVOWIN_CALL WUISP_EnableInterface(uint8_t setting, uint16_t device_index) {
    return RunFramed(Framed::ISP_EnableInterface, device_index, {setting});
}
int32_t PEXAVOWIN_CALL WUISP_DisableInterface(uint16_t device_index) {
    return RunFramed(Framed::ISP_DisableInterface, device_index);
}
// ISP reads take no parameters and return through the output list. Each lock or fuse byte has its
// own write and read pair, such as WriteHighFuseByte with ReadHighFuseByte.
int32_t PEXAVOWIN_CALL WUISP_ReadDeviceID(uint8_t* device_id, uint16_t device_index) {
    return RunFramed(Framed::ISP_ReadDeviceID, device_index, {}, 0, nullptr, {device_id});
}
int32_t PEXAVOWIN_CALL WUISP_EraseDevice(uint16_t device_index) {
    return RunFramed(Framed::ISP_EraseDevice, device_index);
}
int32_t PEXAVOWIN_CALL WUISP_ReadCalibrationBytes(uint8_t* calibration, uint16_t device_index) {
    return RunFramed(Framed::ISP_ReadCalibrationBytes, device_index, {}, 0, nullptr, {calibration});
}
int32_t PEXAVOWIN_CALL WUISP_WriteLockBits(uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::ISP_WriteLockBits, device_index, {value});
}
int32_t PEXAVOWIN_CALL WUISP_ReadLockBits(uint8_t* value, uint16_t device_index) {
    return RunFramed(Framed::ISP_ReadLockBits, device_index, {}, 0, nullptr, {value});
}
int32_t PEXAVOWIN_CALL WUISP_WriteExtendedFuseByte(uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::ISP_WriteExtendedFuseByte, device_index, {value});
}
int32_t PEXAVOWIN_CALL WUISP_ReadExtendedFuseByte(uint8_t* value, uint16_t device_index) {
    return RunFramed(Framed::ISP_ReadExtendedFuseByte, device_index, {}, 0, nullptr, {value});
}
int32_t PEXAVOWIN_CALL WUISP_WriteHighFuseByte(uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::ISP_WriteHighFuseByte, device_index, {value});
}
int32_t PEXAVOWIN_CALL WUISP_ReadHighFuseByte(uint8_t* value, uint16_t device_index) {
    return RunFramed(Framed::ISP_ReadHighFuseByte, device_index, {}, 0, nullptr, {value});
}
int32_t PEXAVOWIN_CALL WUISP_WriteFuseByte(uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::ISP_WriteFuseByte, device_index, {value});
}
int32_t PEXAVOWIN_CALL WUISP_ReadFuseByte(uint8_t* value, uint16_t device_index) {
    return RunFramed(Framed::ISP_ReadFuseByte, device_index, {}, 0, nullptr, {value});
}
// word_count is 8-bit, so one call can ask for at most 255 words. The address is the only
// parameter.
int32_t PEXAVOWIN_CALL WUISP_WriteFlashWords(uint16_t address, uint8_t word_count, const uint8_t* data,
                                             uint16_t device_index) {
    return RunFramed(Framed::ISP_WriteFlashWords, device_index, {address}, word_count, data);
}
int32_t PEXAVOWIN_CALL WUISP_ReadFlashWords(uint16_t address, uint8_t word_count, uint8_t* buffer,
                                            uint16_t device_index) {
    return RunFramed(Framed::ISP_ReadFlashWords, device_index, {address}, word_count, nullptr, {buffer});
}
// The ISP EEPROM count is also 8-bit, capping a call at 255 bytes, whereas the C2 and PDI
// transfers take 16-bit counts.
int32_t PEXAVOWIN_CALL WUISP_WriteEEPROMBytes(uint16_t address, uint8_t count, const uint8_t* data,
                                              uint16_t device_index) {
    return RunFramed(Framed::ISP_WriteEEPROMBytes, device_index, {address}, count, data);
}
int32_t PEXAVOWIN_CALL WUISP_ReadEEPROMBytes(uint16_t address, uint8_t count, uint8_t* buffer,
                                             uint16_t device_index) {
    return RunFramed(Framed::ISP_ReadEEPROMBytes, device_index, {address}, count, nullptr, {buffer});
}

// C2.

int32_t PEXAVOWIN_CALL WUC2_EnableInterface(uint16_t device_index) {
    return RunFramed(Framed::C2_EnableInterface, device_index);
}
int32_t PEXAVOWIN_CALL WUC2_DisableInterface(uint16_t device_index) {
    return RunFramed(Framed::C2_DisableInterface, device_index);
}
int32_t PEXAVOWIN_CALL WUC2_ReadDeviceID(uint8_t* device_id, uint16_t device_index) {
    return RunFramed(Framed::C2_ReadDeviceID, device_index, {}, 0, nullptr, {device_id});
}
// The page number, not an address, is the only parameter.
int32_t PEXAVOWIN_CALL WUC2_EraseFlashPage(uint16_t page, uint16_t device_index) {
    return RunFramed(Framed::C2_EraseFlashPage, device_index, {page});
}
int32_t PEXAVOWIN_CALL WUC2_EraseDevice(uint16_t device_index) {
    return RunFramed(Framed::C2_EraseDevice, device_index);
}
int32_t PEXAVOWIN_CALL WUC2_WriteSFRReg(uint8_t reg, uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::C2_WriteSFRReg, device_index, {reg, value});
}
int32_t PEXAVOWIN_CALL WUC2_ReadSFRReg(uint8_t reg, uint8_t* value, uint16_t device_index) {
    return RunFramed(Framed::C2_ReadSFRReg, device_index, {reg}, 0, nullptr, {value});
}
int32_t PEXAVOWIN_CALL WUC2_WriteFlash(uint16_t address, uint16_t count, const uint8_t* data,
                                       uint16_t device_index) {
    return RunFramed(Framed::C2_WriteFlash, device_index, {address}, count, data);
}
int32_t PEXAVOWIN_CALL WUC2_ReadFlash(uint16_t address, uint16_t count, uint8_t* buffer, uint16_t device_index) {
    return RunFramed(Framed::C2_ReadFlash, device_index, {address}, count, nullptr, {buffer});
}
// The address and data pairs each move one byte: through the parameter list when writing and the
// output list when reading.
int32_t PEXAVOWIN_CALL WUC2_WriteAddress(uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::C2_WriteAddress, device_index, {value});
}
int32_t PEXAVOWIN_CALL WUC2_ReadAddress(uint8_t* value, uint16_t device_index) {
    return RunFramed(Framed::C2_ReadAddress, device_index, {}, 0, nullptr, {value});
}
int32_t PEXAVOWIN_CALL WUC2_WriteData(uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::C2_WriteData, device_index, {value});
}
int32_t PEXAVOWIN_CALL WUC2_ReadData(uint8_t* value, uint16_t device_index) {
    return RunFramed(Framed::C2_ReadData, device_index, {}, 0, nullptr, {value});
}

// PDI.

int32_t PEXAVOWIN_CALL WUPDI_ReadDeviceID(uint8_t* device_id, uint16_t device_index) {
    return RunFramed(Framed::PDI_ReadDeviceID, device_index, {}, 0, nullptr, {device_id});
}
int32_t PEXAVOWIN_CALL WUPDI_EraseDevice(uint16_t device_index) {
    return RunFramed(Framed::PDI_EraseDevice, device_index);
}
int32_t PEXAVOWIN_CALL WUPDI_WriteLockBits(uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::PDI_WriteLockBits, device_index, {value});
}
int32_t PEXAVOWIN_CALL WUPDI_ReadLockBits(uint8_t* value, uint16_t device_index) {
    return RunFramed(Framed::PDI_ReadLockBits, device_index, {}, 0, nullptr, {value});
}
// The first parameter picks which fuse to write. ReadFuseBits takes no parameters and fills fuses
// with what its row returns.
int32_t PEXAVOWIN_CALL WUPDI_WriteFuseBits(uint8_t fuse, uint8_t value, uint16_t device_index) {
    return RunFramed(Framed::PDI_WriteFuseBits, device_index, {fuse, value});
}
int32_t PEXAVOWIN_CALL WUPDI_ReadFuseBits(uint8_t* fuses, uint16_t device_index) {
    return RunFramed(Framed::PDI_ReadFuseBits, device_index, {}, 0, nullptr, {fuses});
}
// PDI flash is the only family here with a 32-bit address parameter; the PDI EEPROM exports keep a
// 16-bit address.
int32_t PEXAVOWIN_CALL WUPDI_WriteFlashBytes(uint32_t address, uint16_t count, const uint8_t* data,
                                             uint16_t device_index) {
    return RunFramed(Framed::PDI_WriteFlashBytes, device_index, {address}, count, data);
}
int32_t PEXAVOWIN_CALL WUPDI_ReadFlashBytes(uint32_t address, uint16_t count, uint8_t* buffer,
                                            uint16_t device_index) {
    return RunFramed(Framed::PDI_ReadFlashBytes, device_index, {address}, count, nullptr, {buffer});
}
int32_t PEXAVOWIN_CALL WUPDI_WriteEEPROMBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                              uint16_t device_index) {
    return RunFramed(Framed::PDI_WriteEEPROMBytes, device_index, {address}, count, data);
}
int32_t PEXAVOWIN_CALL WUPDI_ReadEEPROMBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                             uint16_t device_index) {
    return RunFramed(Framed::PDI_ReadEEPROMBytes, device_index, {address}, count, nullptr, {buffer});
}

}  // extern "C"
