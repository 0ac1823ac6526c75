/*
 * Loads WinUSB at run time and fills the global entry-point variables by name. BindWinUsb counts
 * its calls and does the work only on the first, loading the DLL with the open-file error box
 * suppressed, then resolving the entry points one by one, each followed by an assertion. On
 * success it chains UnbindWinUsb into ExitProc, so the unload restores the previous exit procedure
 * and frees the module. When the load fails, a message is shown, DLLLoaded stays false and the
 * pointers stay null, which OpenDevicePath and ControlTransfer check before calling WinUSB.
 */
#include "WinUsb.h"

#include "RunTime.h"
#include "pexavo/platform/vcl.h"
#include "pexavo/platform/win32.h"

namespace pexavo {

// True only after LoadLibraryW succeeded; OpenDevicePath opens no box while it is false.
bool DLLLoaded = false;

// Each pointer stays null until the load succeeds and its name resolves; a failed assertion ends
// the start before the later pointers are filled.
WinUsb_Initialize_t WinUsb_Initialize = nullptr;
WinUsb_Free_t WinUsb_Free = nullptr;
WinUsb_GetAssociatedInterface_t WinUsb_GetAssociatedInterface = nullptr;
WinUsb_GetDescriptor_t WinUsb_GetDescriptor = nullptr;
WinUsb_QueryInterfaceSettings_t WinUsb_QueryInterfaceSettings = nullptr;
WinUsb_QueryDeviceInformation_t WinUsb_QueryDeviceInformation = nullptr;
WinUsb_SetCurrentAlternateSetting_t WinUsb_SetCurrentAlternateSetting = nullptr;
WinUsb_GetCurrentAlternateSetting_t WinUsb_GetCurrentAlternateSetting = nullptr;
WinUsb_QueryPipe_t WinUsb_QueryPipe = nullptr;
WinUsb_SetPipePolicy_t WinUsb_SetPipePolicy = nullptr;
WinUsb_GetPipePolicy_t WinUsb_GetPipePolicy = nullptr;
WinUsb_ReadPipe_t WinUsb_ReadPipe = nullptr;
WinUsb_WritePipe_t WinUsb_WritePipe = nullptr;
WinUsb_ControlTransfer_t WinUsb_ControlTransfer = nullptr;
WinUsb_ResetPipe_t WinUsb_ResetPipe = nullptr;
WinUsb_AbortPipe_t WinUsb_AbortPipe = nullptr;
WinUsb_FlushPipe_t WinUsb_FlushPipe = nullptr;
WinUsb_SetPowerPolicy_t WinUsb_SetPowerPolicy = nullptr;
WinUsb_GetPowerPolicy_t WinUsb_GetPowerPolicy = nullptr;
WinUsb_GetOverlappedResult_t WinUsb_GetOverlappedResult = nullptr;
WinUsb_ParseConfigurationDescriptor_t WinUsb_ParseConfigurationDescriptor = nullptr;
WinUsb_ParseDescriptors_t WinUsb_ParseDescriptors = nullptr;

namespace {

// The module that UnbindWinUsb frees; set only by BindWinUsb.
HMODULE winusb_module = nullptr;
// The exit procedure that was in force when UnbindWinUsb was installed; UnbindWinUsb puts it back.
ExitProcedure previous_exit_procedure = nullptr;
UINT previous_error_mode = 0;
// Counts every call of BindWinUsb and is never decreased in this file, so within one load only the
// first call can bind.
int initialization_count = 0;

template <class Function>
void Resolve(Function& variable, const char* name) {
    // Casts the address of the named export to the variable's own pointer type; the result is null
    // when the export is absent.
    variable = reinterpret_cast<Function>(GetProcAddress(winusb_module, name));
}

}  // namespace

// The assertions sit on their own lines so that a missing entry point is
// reported with the line that names it.
void BindWinUsb() {
    // Post-increment: the first call sees 0 and goes on; any later call returns at once, even when
    // the first load failed, so the load is never retried.
    if (initialization_count++ != 0) return;
    if (DLLLoaded) return;
    // The previous mode is saved here and restored at the end on both branches.
    previous_error_mode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    winusb_module = LoadLibraryW(L"WINUSB.DLL");
    // A null handle counts as failure, as does any other value below 32.
    if (reinterpret_cast<std::uintptr_t>(winusb_module) < 32) {
        DLLLoaded = false;
        vcl::ShowMessage("Error: WINUSB.DLL could not be loaded !!");
    } else {
        DLLLoaded = true;
        // Chains the exit procedures: the one in force is kept, and UnbindWinUsb reinstalls it
        // when it runs.
        previous_exit_procedure = ExitProc;
        ExitProc = UnbindWinUsb;
        Resolve(WinUsb_Initialize, "WinUsb_Initialize");
        PEXAVO_ASSERT("WinUsb", WinUsb_Initialize != nullptr);
        Resolve(WinUsb_Free, "WinUsb_Free");
        PEXAVO_ASSERT("WinUsb", WinUsb_Free != nullptr);
        Resolve(WinUsb_GetAssociatedInterface, "WinUsb_GetAssociatedInterface");
        PEXAVO_ASSERT("WinUsb", WinUsb_GetAssociatedInterface != nullptr);
        Resolve(WinUsb_GetDescriptor, "WinUsb_GetDescriptor");
        PEXAVO_ASSERT("WinUsb", WinUsb_GetDescriptor != nullptr);
        Resolve(WinUsb_QueryInterfaceSettings, "WinUsb_QueryInterfaceSettings");
        PEXAVO_ASSERT("WinUsb", WinUsb_QueryInterfaceSettings != nullptr);
        Resolve(WinUsb_QueryDeviceInformation, "WinUsb_QueryDeviceInformation");
        PEXAVO_ASSERT("WinUsb", WinUsb_QueryDeviceInformation != nullptr);
        Resolve(WinUsb_SetCurrentAlternateSetting, "WinUsb_SetCurrentAlternateSetting");
        PEXAVO_ASSERT("WinUsb", WinUsb_SetCurrentAlternateSetting != nullptr);
        Resolve(WinUsb_GetCurrentAlternateSetting, "WinUsb_GetCurrentAlternateSetting");
        PEXAVO_ASSERT("WinUsb", WinUsb_GetCurrentAlternateSetting != nullptr);
        Resolve(WinUsb_QueryPipe, "WinUsb_QueryPipe");
        PEXAVO_ASSERT("WinUsb", WinUsb_QueryPipe != nullptr);
        Resolve(WinUsb_SetPipePolicy, "WinUsb_SetPipePolicy");
        PEXAVO_ASSERT("WinUsb", WinUsb_SetPipePolicy != nullptr);
        Resolve(WinUsb_GetPipePolicy, "WinUsb_GetPipePolicy");
        PEXAVO_ASSERT("WinUsb", WinUsb_GetPipePolicy != nullptr);
        Resolve(WinUsb_ReadPipe, "WinUsb_ReadPipe");
        PEXAVO_ASSERT("WinUsb", WinUsb_ReadPipe != nullptr);
        Resolve(WinUsb_WritePipe, "WinUsb_WritePipe");
        PEXAVO_ASSERT("WinUsb", WinUsb_WritePipe != nullptr);
        Resolve(WinUsb_ControlTransfer, "WinUsb_ControlTransfer");
        PEXAVO_ASSERT("WinUsb", WinUsb_ControlTransfer != nullptr);
        Resolve(WinUsb_ResetPipe, "WinUsb_ResetPipe");
        PEXAVO_ASSERT("WinUsb", WinUsb_ResetPipe != nullptr);
        Resolve(WinUsb_AbortPipe, "WinUsb_AbortPipe");
        PEXAVO_ASSERT("WinUsb", WinUsb_AbortPipe != nullptr);
        Resolve(WinUsb_FlushPipe, "WinUsb_FlushPipe");
        PEXAVO_ASSERT("WinUsb", WinUsb_FlushPipe != nullptr);
        Resolve(WinUsb_SetPowerPolicy, "WinUsb_SetPowerPolicy");
        PEXAVO_ASSERT("WinUsb", WinUsb_SetPowerPolicy != nullptr);
        Resolve(WinUsb_GetPowerPolicy, "WinUsb_GetPowerPolicy");
        PEXAVO_ASSERT("WinUsb", WinUsb_GetPowerPolicy != nullptr);
        Resolve(WinUsb_GetOverlappedResult, "WinUsb_GetOverlappedResult");
        PEXAVO_ASSERT("WinUsb", WinUsb_GetOverlappedResult != nullptr);
        Resolve(WinUsb_ParseConfigurationDescriptor, "WinUsb_ParseConfigurationDescriptor");
        PEXAVO_ASSERT("WinUsb", WinUsb_ParseConfigurationDescriptor != nullptr);
        Resolve(WinUsb_ParseDescriptors, "WinUsb_ParseDescriptors");
        PEXAVO_ASSERT("WinUsb", WinUsb_ParseDescriptors != nullptr);
    }
    SetErrorMode(previous_error_mode);
}

void UnbindWinUsb() {
    // Restores the predecessor before freeing, so the chain of exit procedures goes on past this
    // unit.
    ExitProc = previous_exit_procedure;
    FreeLibrary(winusb_module);
}

}  // namespace pexavo
