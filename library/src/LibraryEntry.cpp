// The library's start and stop in a process: the WinUSB binding first, then
// the entry routine that creates the lock; the reverse at unload.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "DeviceList.h"
#include "Monitor.h"
#include "RunTime.h"
#include "WinUsb.h"
#include "pexavowin.h"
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

// The destructor below runs either because the library is unloaded or because
// the process ends (exit, a return from main), and must tell which.
//
// A library that the process loaded at its start (linked at load time, or
// preloaded) is never unloaded: its destructor runs only at the process's end.
// It runs from the loader's pass over the libraries, a handler that the
// process registers after the start-up libraries' constructors have run, so a
// handler registered here would run after it, too late to tell anything.
bool loaded_at_start = false;

// Set when the process ends, for a library loaded later (dlopen): its
// constructor registers the handler after the loader's, so the process's exit
// runs it before the destructor; an unload runs it only after the destructor.
std::atomic<bool> process_ending{false};

void MarkProcessEnding() { process_ending.store(true); }

// The program's own scope (the program, the libraries it was started with and
// those it preloaded) holds this library only when it came with the start:
// a library that dlopen loads joins that scope, if at all, only after its
// constructor has run.
bool LoadedAtProcessStart() {
    void* program = dlopen(nullptr, RTLD_LAZY);
    if (program == nullptr) {
        dlerror();
        return false;
    }
    void* found = dlsym(program, "WUGetDllVersion");
    dlerror();  // a failed look-up leaves the client's dlerror() as it was
    dlclose(program);
    return found != nullptr && found == reinterpret_cast<void*>(&WUGetDllVersion);
}

__attribute__((constructor)) void ProcessAttach() {
    BindWinUsb();
    LibraryEntry(nullptr, DLL_PROCESS_ATTACH, nullptr);
    loaded_at_start = LoadedAtProcessStart();
    std::atexit(MarkProcessEnding);
    // Unregistered by the system when the library is unloaded.
    pthread_atfork(nullptr, nullptr, ForgetMonitorAfterFork);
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
// does not wait for that thread; it owns the lock already. That pass never
// goes on: when the callback returns, the platform ends the thread instead of
// returning into this library's code, which is gone by then; what the pass
// holds is given up here.
__attribute__((destructor)) void ProcessDetach() {
    const bool ending = loaded_at_start || process_ending.load();
    const bool leaving_pass = !ending && OnMonitorThread() && platform::leaveAfterClientCall();
    StopDeviceMonitor(ending ? MonitorStopAtExit : INFINITE);
    if (g_device_lock == nullptr) return;
    // Holding the lock, no pass runs; a monitor that was not waited for ends
    // without another pass once it gets the lock (see the monitor's wait).
    if (ending && !TryAcquireDeviceLock(0)) return;
    OfflineDevices();
    if (ending) ReleaseDeviceLock();
    if (leaving_pass) AbandonMonitorPass();
    LibraryEntry(nullptr, DLL_PROCESS_DETACH, nullptr);
    RunExitProcedures();
}

}  // namespace
}  // namespace pexavo
