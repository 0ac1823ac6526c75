// The library's start and stop in a process: the WinUSB binding first, then
// the entry routine that creates the lock; the reverse at unload.
#include <atomic>
#include <cstdio>
#include <cstdlib>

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

// Set when the process ends (exit, or a return from main) rather than when the
// library is unloaded. The handler is registered at load, after the C run
// time's own, so the process's exit runs it before the libraries' destructors;
// an unload runs it only after this library's destructor.
std::atomic<bool> process_ending{false};

void MarkProcessEnding() { process_ending.store(true); }

__attribute__((constructor)) void ProcessAttach() {
    BindWinUsb();
    LibraryEntry(nullptr, DLL_PROCESS_ATTACH, nullptr);
    std::atexit(MarkProcessEnding);
}

// How long the end of the process waits for a monitor pass that runs (a pass
// waiting for the lock gives up at once).
constexpr DWORD MonitorStopAtExit = 2000;

// At unload the monitor is stopped before the code it runs goes away, and the
// boxes it opened are released, so that a later load can open them again.
//
// At the end of the process nothing may wait for another thread's exchange:
// that exchange holds the lock for as long as its box takes, perhaps for ever.
// The boxes are released only when the lock is free; otherwise the process
// ends around the exchange, which then still needs the lock and WinUSB.
// An unload from the monitor's own thread (a callback unloading the library)
// does not wait for that thread; it owns the lock already.
__attribute__((destructor)) void ProcessDetach() {
    const bool ending = process_ending.load();
    StopDeviceMonitor(ending ? MonitorStopAtExit : INFINITE);
    if (g_device_lock == nullptr) return;
    // Holding the lock, no pass runs; a monitor that was not waited for ends
    // without another pass once it gets the lock (see the monitor's wait).
    if (ending && !TryAcquireDeviceLock(0)) return;
    OfflineDevices();
    if (ending) ReleaseDeviceLock();
    LibraryEntry(nullptr, DLL_PROCESS_DETACH, nullptr);
    RunExitProcedures();
}

}  // namespace
}  // namespace pexavo
