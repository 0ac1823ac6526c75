/* pexavowin: the device access library of the Pexavo box.
 *
 * Every function is a plain synchronous call that returns a result code
 * (0 = done). Functions that address one box take its 1-based device index
 * last. The caller owns every buffer; the library writes output buffers only
 * when a call returns 0 and keeps no pointer to them.
 *
 * Building a client: the pkg-config module is "pexavowin"
 * (pkg-config --cflags --libs pexavowin); the CMake package is found with
 * find_package(pexavowin) and linked as the target pexavowin::pexavowin.
 *
 * Finding boxes: the first WUInitDevice (or WUInitTestBoard, WUInitDeviceFN)
 * starts the library's monitor thread, which lists the boxes on the bus in a
 * pass every 100 ms. Right after that call the list is still empty: the first
 * boxes are listed when the first pass ends, 100 ms or more later. Wait for the
 * arrival callback of WUInitDeviceFN, or poll WUGetDeviceCount, before
 * addressing a box. Device indexes run from 1 to that count, in the order the
 * boxes were found; when a box leaves, the boxes after it move down by one.
 *
 * Versions: fw_version and bl_version are 4 bytes in the order the box sends
 * them, shown first byte first as 8 hexadecimal digits (01 02 03 04 reads
 * "01020304"). Compare them byte by byte, or read them as a big-endian
 * number; copied into a uint32_t on a little-endian machine they come out
 * reversed. WUGetDllVersion fills the first four of six words with 1, 0, 5, 1.
 *
 * The same function under two names, each pair alike in every respect:
 *   WUInitDevice          WUInitTestBoard
 *   WUGetDeviceCount      WUGetTestBoardCount
 *   WUOfflineDevice       WUOfflineTestBoard
 *   WUGeneral_SFPJackMode WUGeneral_SwitchCSFPMode
 *   WUPin_Read_Interrupt  WUPin_Read_IntL
 *   WUPin_Control_P_Down  WUPin_Control_LPMode
 *   WUBL_RunFW            WUBL_Run
 * Not alike: WUPin_Control_ModSelL and WUPin_Control_Mod_DeSel drive the pins
 * of WUPin_Control_Tx_Dis and WUPin_Control_RS0 but take any flag;
 * WULegacy_Internal_SetResetFlag sends another command than
 * WUInternal_SetResetFlag; the WUBL_ and WUFW_ functions speak to the
 * boot-loader and to the running firmware.
 *
 * Spelling: WUWUGeneral_GetBLVersion, with its doubled prefix, and
 * WUGerneral_ReadVcc_1, _3 and _5 are the library's own export names, the ones
 * its clients bind; there are no other spellings.
 *
 * Ending: a client need not call WUOfflineDevice before it exits or unloads
 * the library; the library stops its monitor and releases the boxes then (at
 * the process's end, a box in the middle of another thread's exchange is left
 * to the system, which closes it with the process).
 * WUOfflineDevice releases every box at once, with no removal callback; the
 * next pass lists the boxes still present again, each with an arrival
 * callback.
 *
 * Threads and fork: the library sets no time-outs, so a call on a box that
 * never answers waits for ever; cancelling that thread (pthread_cancel) ends
 * it, and the next call from another thread goes on. In a child made by
 * fork, the threads that stayed in the parent count as ended, the monitor
 * among them: the child keeps the list it inherited, and WUInitDevice in the
 * child starts a monitor of its own that follows the bus again. */
#ifndef PEXAVOWIN_H
#define PEXAVOWIN_H

#include <stdint.h>

#if defined(__i386__)
#define PEXAVOWIN_CALL __attribute__((stdcall))
#else
#define PEXAVOWIN_CALL
#endif

#if defined(PEXAVOWIN_BUILD)
#define PEXAVOWIN_API __attribute__((visibility("default")))
#else
#define PEXAVOWIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define PEXAVOWIN_OK 0
#define PEXAVOWIN_BAD_INDEX 1
#define PEXAVOWIN_SEND_FAILED 2
#define PEXAVOWIN_RECEIVE_FAILED 3
#define PEXAVOWIN_ECHO_MISMATCH 4
#define PEXAVOWIN_DEVICE_STATUS 5
#define PEXAVOWIN_BAD_ARGUMENT 32

/* Arrival and removal callbacks: called on the library's monitor thread with
 * the new box count in the low 16 bits of the argument, while the monitor's
 * pass holds the library's lock. A callback may call the library's functions
 * (the lock lets its own thread in again), but must not wait for another
 * thread that uses the library: that thread waits for the lock until the pass
 * ends. A callback may end the process, or unload the library and return: the
 * monitor thread then ends without going back into the library, and a later
 * load starts afresh. */
typedef void(PEXAVOWIN_CALL* WUDeviceCallback)(uint32_t count);

/* Device management. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGetDllVersion(uint32_t version[6]);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUInitTestBoard(void);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUInitDevice(void);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUInitDeviceFN(WUDeviceCallback arrival, WUDeviceCallback removal);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGetTestBoardCount(int32_t* out_count);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGetDeviceCount(int32_t* out_count);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUOfflineTestBoard(void);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUOfflineDevice(void);

/* General: versions, supply voltages, display, LEDs, CSFP mode, serial numbers.
 * Version parts: mcu_device_id 3 bytes, mcu_sn 11, fw_version 4, bl_version 4.
 * Rails 1, 3 and 5; CSFP modes 0 to 2; anything else gives PEXAVOWIN_BAD_ARGUMENT. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_GetVersion(uint8_t* mcu_device_id, uint8_t* mcu_sn,
                                                          uint8_t* fw_version, uint8_t* bl_version,
                                                          uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_ResetTestBoard(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_ReadVcc(uint8_t rail, int32_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_NumberDisplay(uint8_t number, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_LEDControl(uint8_t led, uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_SwitchCSFPMode(uint8_t mode, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_BoxSNRead(uint8_t* serial /* 8 bytes */, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_BoxExternalSNRead(uint8_t* serial /* 16 bytes */,
                                                                 uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_BoxExternalSNWrite(const uint8_t* serial /* 16 bytes */,
                                                                  uint16_t device_index);
/* Each of these reads the whole version reply and hands over one part. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_GetMCUDeviceID(uint8_t* mcu_device_id, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_GetMCUSN(uint8_t* mcu_sn, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_GetFWVersion(uint8_t* fw_version, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUWUGeneral_GetBLVersion(uint8_t* bl_version, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGerneral_ReadVcc_1(int32_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGerneral_ReadVcc_3(int32_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGerneral_ReadVcc_5(int32_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGeneral_SFPJackMode(uint8_t mode, uint16_t device_index);

/* Module pins. The presence reads return 1 present, 0 absent, -1 on any
 * failure; the level reads return the level 0 or 1, or the result code of a
 * failed read. Controls take level 0 or 1 (else PEXAVOWIN_BAD_INDEX, nothing
 * sent); ModSelL and Mod_DeSel take any flag, non-zero as 1. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Read_SFP_In(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Read_XFP_In(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Read_QSFP_In(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Read_Module_In(uint8_t* sfp_in, uint8_t* xfp_in, uint8_t* qsfp_in,
                                                          uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Read_Tx_Fault(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Read_Rx_LOS(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Read_IntL(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Read_Interrupt(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Read_Mod_NR(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Low_Speed_Read(uint8_t* tx_fault, uint8_t* rx_los, uint8_t* intl,
                                                          uint8_t* mod_nr, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Control_Tx_Dis(uint8_t level, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Control_LPMode(uint8_t level, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Control_P_Down(uint8_t level, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Control_RS0(uint8_t level, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Control_ModSelL(uint8_t flag, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Control_Mod_DeSel(uint8_t flag, uint16_t device_index);
/* Drives Tx_Dis, LPMode and RS0 in this order; a level other than 0 or 1
 * leaves its pin alone. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPin_Low_Speed_Control(uint8_t tx_dis, uint8_t lp_mode, uint8_t rs0,
                                                             uint16_t device_index);

/* ISP programming. Flash counts are words of two bytes, EEPROM counts bytes. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_EnableInterface(uint8_t setting, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_DisableInterface(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_ReadDeviceID(uint8_t* device_id /* 3 bytes */, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_EraseDevice(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_ReadCalibrationBytes(uint8_t* calibration /* 3 bytes */,
                                                                uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_WriteLockBits(uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_ReadLockBits(uint8_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_WriteExtendedFuseByte(uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_ReadExtendedFuseByte(uint8_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_WriteHighFuseByte(uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_ReadHighFuseByte(uint8_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_WriteFuseByte(uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_ReadFuseByte(uint8_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_WriteFlashWords(uint16_t address, uint8_t word_count,
                                                           const uint8_t* data, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_ReadFlashWords(uint16_t address, uint8_t word_count, uint8_t* buffer,
                                                          uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_WriteEEPROMBytes(uint16_t address, uint8_t count, const uint8_t* data,
                                                            uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUISP_ReadEEPROMBytes(uint16_t address, uint8_t count, uint8_t* buffer,
                                                           uint16_t device_index);

/* I2C. Counts up to 513 for the reads, 570 for WriteArray and 569 for
 * WriteArray_OPT1; larger counts give PEXAVOWIN_BAD_ARGUMENT. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUI2C_ReadArray(uint8_t device_address, uint8_t reg, uint16_t count,
                                                     uint8_t* buffer, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUI2C_WriteArray(uint8_t device_address, uint8_t reg, uint16_t count,
                                                      const uint8_t* data, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUI2C_ReadArray_OPT1(uint8_t device_address, uint8_t reg, uint16_t count,
                                                          uint8_t* buffer, uint8_t option, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUI2C_WriteArray_OPT1(uint8_t device_address, uint8_t reg, uint16_t count,
                                                           const uint8_t* data, uint8_t option,
                                                           uint16_t device_index);
/* Not supported: sends nothing and returns 1. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUI2C_ReadArray_CurrentAddr(uint32_t unused1, uint32_t unused2,
                                                                 uint32_t unused3, uint32_t unused4);

/* C2 programming. Flash blocks of at most 256 bytes. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_EnableInterface(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_DisableInterface(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_ReadDeviceID(uint8_t* device_id, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_EraseFlashPage(uint16_t page, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_EraseDevice(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_WriteSFRReg(uint8_t reg, uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_ReadSFRReg(uint8_t reg, uint8_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_WriteFlash(uint16_t address, uint16_t count, const uint8_t* data,
                                                     uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_ReadFlash(uint16_t address, uint16_t count, uint8_t* buffer,
                                                    uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_WriteAddress(uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_ReadAddress(uint8_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_WriteData(uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUC2_ReadData(uint8_t* value, uint16_t device_index);

/* PDI programming. Flash and EEPROM blocks of at most 512 bytes. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_ReadDeviceID(uint8_t* device_id /* 3 bytes */, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_EraseDevice(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_WriteLockBits(uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_ReadLockBits(uint8_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_WriteFuseBits(uint8_t fuse, uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_ReadFuseBits(uint8_t* fuses /* 6 bytes */, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_WriteFlashBytes(uint32_t address, uint16_t count, const uint8_t* data,
                                                           uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_ReadFlashBytes(uint32_t address, uint16_t count, uint8_t* buffer,
                                                          uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_WriteEEPROMBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                                            uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUPDI_ReadEEPROMBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                                           uint16_t device_index);

/* The box microcontroller's registers. Write, set and clear succeed only when
 * the box reports the register's new value as intended. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUMCU_Read_Register(uint16_t reg, uint8_t* value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUMCU_Write_Register(uint16_t reg, uint8_t value, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUMCU_Set_Register(uint16_t reg, uint8_t mask, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUMCU_Clear_Register(uint16_t reg, uint8_t mask, uint16_t device_index);

/* The boot-loader's block protocol: device ID (3 bytes), erase, flash and
 * EEPROM blocks of at most 1024 bytes, and the start of the firmware. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUBL_ReadDeviceID(uint8_t* device_id /* 3 bytes */, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUBL_EraseDevice(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUBL_EraseFlash(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUBL_WriteFlashBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                                          uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUBL_WriteEEPROMBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                                           uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUBL_ReadFlashBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                                         uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUBL_ReadEEPROMBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                                          uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUBL_Run(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUBL_RunFW(uint16_t device_index);

/* Internal and legacy: the reset flag and the box serial number (8 bytes). */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUInternal_SetResetFlag(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUInternal_BoxSNWrite(const uint8_t* serial /* 8 bytes */,
                                                           uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WULegacy_Internal_SetResetFlag(uint16_t device_index);

/* The running firmware's block protocol, the same operations as the
 * boot-loader's without the start. */
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUFW_ReadDeviceID(uint8_t* device_id /* 3 bytes */, uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUFW_EraseDevice(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUFW_EraseFlash(uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUFW_WriteFlashBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                                          uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUFW_WriteEEPROMBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                                           uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUFW_ReadFlashBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                                         uint16_t device_index);
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUFW_ReadEEPROMBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                                          uint16_t device_index);

#ifdef __cplusplus
}
#endif

#endif /* PEXAVOWIN_H */
