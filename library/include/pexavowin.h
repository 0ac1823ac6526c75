/* pexavowin: the device access library of the Pexavo box.
 *
 * Every function is a plain synchronous call that returns a result code
 * (0 = done). Functions that address one box take its 1-based device index
 * last. The caller owns every buffer; the library writes output buffers only
 * when a call returns 0 and keeps no pointer to them. */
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
 * the new box count in the low 16 bits of the argument. */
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

/* @COMMAND_EXPORTS@ (General, Pin, ISP, I2C, C2, PDI, MCU, BL, Internal and Legacy, FW) */

#ifdef __cplusplus
}
#endif

#endif /* PEXAVOWIN_H */
