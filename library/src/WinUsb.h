// Unit WinUsb: the run-time binding of WinUSB. The library never links
// WinUSB; every call goes through the entry-point variables below, which are
// filled once per load of the library.
#pragma once

#include "pexavo/platform/winusb.h"

namespace pexavo {

extern bool DLLLoaded;

extern WinUsb_Initialize_t WinUsb_Initialize;
extern WinUsb_Free_t WinUsb_Free;
extern WinUsb_GetAssociatedInterface_t WinUsb_GetAssociatedInterface;
extern WinUsb_GetDescriptor_t WinUsb_GetDescriptor;
extern WinUsb_QueryInterfaceSettings_t WinUsb_QueryInterfaceSettings;
extern WinUsb_QueryDeviceInformation_t WinUsb_QueryDeviceInformation;
extern WinUsb_SetCurrentAlternateSetting_t WinUsb_SetCurrentAlternateSetting;
extern WinUsb_GetCurrentAlternateSetting_t WinUsb_GetCurrentAlternateSetting;
extern WinUsb_QueryPipe_t WinUsb_QueryPipe;
extern WinUsb_SetPipePolicy_t WinUsb_SetPipePolicy;
extern WinUsb_GetPipePolicy_t WinUsb_GetPipePolicy;
extern WinUsb_ReadPipe_t WinUsb_ReadPipe;
extern WinUsb_WritePipe_t WinUsb_WritePipe;
extern WinUsb_ControlTransfer_t WinUsb_ControlTransfer;
extern WinUsb_ResetPipe_t WinUsb_ResetPipe;
extern WinUsb_AbortPipe_t WinUsb_AbortPipe;
extern WinUsb_FlushPipe_t WinUsb_FlushPipe;
extern WinUsb_SetPowerPolicy_t WinUsb_SetPowerPolicy;
extern WinUsb_GetPowerPolicy_t WinUsb_GetPowerPolicy;
extern WinUsb_GetOverlappedResult_t WinUsb_GetOverlappedResult;
extern WinUsb_ParseConfigurationDescriptor_t WinUsb_ParseConfigurationDescriptor;
extern WinUsb_ParseDescriptors_t WinUsb_ParseDescriptors;

// Loads "WINUSB.DLL" and resolves the 22 entry points; runs its body once per load.
void BindWinUsb();
// Exit hook: frees WinUSB at unload when it was loaded.
void UnbindWinUsb();

}  // namespace pexavo
