/* pexavodrv: the outside device library that reaches a box running the older
 * firmware through its kernel driver. These are the 12 functions the updater
 * imports; each returns 0 on success where a result is tested, and takes the
 * device index last. */
#ifndef PEXAVODRV_H
#define PEXAVODRV_H

#include <stdint.h>

#if defined(__i386__)
#define PEXAVODRV_CALL __attribute__((stdcall))
#else
#define PEXAVODRV_CALL
#endif

#if defined(PEXAVODRV_BUILD)
#define PEXAVODRV_API __attribute__((visibility("default")))
#else
#define PEXAVODRV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

PEXAVODRV_API int32_t PEXAVODRV_CALL InitDevice(void);
PEXAVODRV_API int32_t PEXAVODRV_CALL GetDeviceCount(int32_t* count);
PEXAVODRV_API int32_t PEXAVODRV_CALL GetTestBoardCount(int32_t* count);
PEXAVODRV_API int32_t PEXAVODRV_CALL General_GetVersion(uint8_t* mcu_device_id, uint8_t* mcu_sn, uint8_t* fw_version,
                                                        uint8_t* bl_version, uint16_t device_index);
PEXAVODRV_API int32_t PEXAVODRV_CALL Internal_SetResetFlag(uint16_t device_index);
PEXAVODRV_API int32_t PEXAVODRV_CALL General_ResetTestBoard(uint16_t device_index);
PEXAVODRV_API int32_t PEXAVODRV_CALL BL_ReadDeviceID(uint8_t* device_id, uint16_t device_index);
PEXAVODRV_API int32_t PEXAVODRV_CALL BL_EraseFlash(uint16_t device_index);
PEXAVODRV_API int32_t PEXAVODRV_CALL BL_WriteFlashBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                                        uint16_t device_index);
PEXAVODRV_API int32_t PEXAVODRV_CALL BL_ReadFlashBytes(uint16_t address, uint16_t count, uint8_t* buffer,
                                                       uint16_t device_index);
PEXAVODRV_API int32_t PEXAVODRV_CALL BL_Run(uint16_t device_index);
PEXAVODRV_API int32_t PEXAVODRV_CALL BL_RunFW(uint16_t device_index);

#ifdef __cplusplus
}
#endif

#endif /* PEXAVODRV_H */
