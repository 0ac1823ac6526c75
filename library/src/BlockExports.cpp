// The exports of the boot-loader and firmware block protocol.
#include "pexavowin.h"

#include "BlockProtocol.h"

using pexavo::BlockOperation;
using pexavo::BlockSide;
using pexavo::RunBlock;

extern "C" {

// Runs on the boot-loader side. RunBlock overrides address and count for this operation and reads
// addresses 0 to 2 of the device-ID unit, so device_id needs room for 3 bytes. It receives only
// the bytes that actually arrived.
int32_t PEXAVOWIN_CALL WUBL_ReadDeviceID(uint8_t* device_id, uint16_t device_index) {
    return RunBlock(BlockSide::BootLoader, BlockOperation::ReadDeviceID, device_index, 0, 0, nullptr, device_id);
}
// Sends only the 6-byte command, with no memory-unit selection and no address range. EraseFlash
// below differs only in its sub-operation byte, 0x01 instead of 0x00.
int32_t PEXAVOWIN_CALL WUBL_EraseDevice(uint16_t device_index) {
    return RunBlock(BlockSide::BootLoader, BlockOperation::EraseDevice, device_index);
}
int32_t PEXAVOWIN_CALL WUBL_EraseFlash(uint16_t device_index) {
    return RunBlock(BlockSide::BootLoader, BlockOperation::EraseFlash, device_index);
}
// A count above 1024 returns ResultBadArgument before the device is locked. Otherwise the flash
// unit is selected, then the command, zeros up to byte 64 and the count data bytes go out in one
// transfer. For example, address 0x0100 with count 32 gives the inclusive end 0x011F.
int32_t PEXAVOWIN_CALL WUBL_WriteFlashBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                            uint16_t device_index) {
    return RunBlock(BlockSide::BootLoader, BlockOperation::WriteFlash, device_index, address, count, data);
}
int32_t PEXAVOWIN_CALL WUBL_WriteEEPROMBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                             uint16_t device_index) {
    return RunBlock(BlockSide::BootLoader, BlockOperation::WriteEEPROM, device_index, address, count, data);
}
// buffer receives only as many bytes as the device returned, which can be fewer than count. After
// a failed receive, buffer is left untouched.
int32_t PEXAVOWIN_CALL WUBL_ReadFlashBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                           uint16_t device_index) {
    return RunBlock(BlockSide::BootLoader, BlockOperation::ReadFlash, device_index, address, count, nullptr,
                    buffer);
}
int32_t PEXAVOWIN_CALL WUBL_ReadEEPROMBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                            uint16_t device_index) {
    return RunBlock(BlockSide::BootLoader, BlockOperation::ReadEEPROM, device_index, address, count, nullptr,
                    buffer);
}
// The header marks Run as boot-loader only. It sends the command and then an OUT transfer with no
// data stage.
int32_t PEXAVOWIN_CALL WUBL_Run(uint16_t device_index) {
    return RunBlock(BlockSide::BootLoader, BlockOperation::Run, device_index);
}
int32_t PEXAVOWIN_CALL WUBL_RunFW(uint16_t device_index) { return WUBL_Run(device_index); }

// Uses the same table rows as the WUBL exports. BlockSide::Firmware adds 0x10 to both command
// bytes and to the unit-selection bytes, so ReadDeviceID's 0x03 becomes 0x13 and the selection's
// 0x06 becomes 0x16.
int32_t PEXAVOWIN_CALL WUFW_ReadDeviceID(uint8_t* device_id, uint16_t device_index) {
    return RunBlock(BlockSide::Firmware, BlockOperation::ReadDeviceID, device_index, 0, 0, nullptr, device_id);
}
int32_t PEXAVOWIN_CALL WUFW_EraseDevice(uint16_t device_index) {
    return RunBlock(BlockSide::Firmware, BlockOperation::EraseDevice, device_index);
}
int32_t PEXAVOWIN_CALL WUFW_EraseFlash(uint16_t device_index) {
    return RunBlock(BlockSide::Firmware, BlockOperation::EraseFlash, device_index);
}
int32_t PEXAVOWIN_CALL WUFW_WriteFlashBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                            uint16_t device_index) {
    return RunBlock(BlockSide::Firmware, BlockOperation::WriteFlash, device_index, address, count, data);
}
int32_t PEXAVOWIN_CALL WUFW_WriteEEPROMBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                             uint16_t device_index) {
    return RunBlock(BlockSide::Firmware, BlockOperation::WriteEEPROM, device_index, address, count, data);
}
int32_t PEXAVOWIN_CALL WUFW_ReadFlashBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                           uint16_t device_index) {
    return RunBlock(BlockSide::Firmware, BlockOperation::ReadFlash, device_index, address, count, nullptr, buffer);
}
int32_t PEXAVOWIN_CALL WUFW_ReadEEPROMBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                            uint16_t device_index) {
    return RunBlock(BlockSide::Firmware, BlockOperation::ReadEEPROM, device_index, address, count, nullptr,
                    buffer);
}

}  // extern "C"
