// The library's start and stop in a process: the WinUSB binding first, then
// the entry routine that creates the lock; the reverse at unload.
#include <cstdio>

#include "DeviceList.h"
#include "Monitor.h"
#include "RunTime.h"
#include "WinUsb.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/platform/win32.h"

namespace pexavo {

HANDLE g_device_lock = nullptr;
ExitProcedure ExitProc = nullptr;

void AssertionFailure(const char* unit, int line) {
    char text[128];
    std::snprintf(text, sizeof text, "Assertion failure (%s, line %d)", unit, line);
    platform::failLibraryStart("libpexavowin.so", text);
}

namespace {

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

BOOL LibraryEntry(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_device_lock = CreateMutexA(nullptr, FALSE, nullptr);
        // Every part of the library relies on the lock; without it the
        // library cannot start.
        if (g_device_lock == nullptr) platform::failLibraryStart("libpexavowin.so", "the library lock could not be created");
    } else if (reason == DLL_PROCESS_DETACH) {
        CloseHandle(g_device_lock);
        g_device_lock = nullptr;
    }
    return TRUE;
}

void RunExitProcedures() {
    while (ExitProc != nullptr) {
        ExitProcedure procedure = ExitProc;
        ExitProc = nullptr;
        procedure();
    }
}

__attribute__((constructor)) void ProcessAttach() {
    BindWinUsb();
    LibraryEntry(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

// At unload the monitor is stopped before the code it runs goes away, and the
// boxes it opened are released, so that a later load can open them again.
__attribute__((destructor)) void ProcessDetach() {
    StopDeviceMonitor();
    if (g_device_lock != nullptr) OfflineDevices();
    LibraryEntry(nullptr, DLL_PROCESS_DETACH, nullptr);
    RunExitProcedures();
}

}  // namespace
}  // namespace pexavo
