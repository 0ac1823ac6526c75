// Discovery of boxes and the hot-plug monitor.
#pragma once

#include <string>
#include <vector>

#include "DeviceList.h"
#include "pexavo/platform/win32.h"

namespace pexavo {

using platform::BoxInterfaceGuid;
using platform::BoxPathFilter;

std::int32_t StartDeviceMonitor(DeviceCallback arrival, DeviceCallback removal);
// Asks the monitor thread to end and waits up to `milliseconds` for it; used
// when the library is unloaded. True when no monitor runs any more; false when
// it is still running (the wait ran out, or this is the monitor's own thread).
bool StopDeviceMonitor(DWORD milliseconds);
bool OnMonitorThread();
// In a forked child: a monitor thread that stayed behind in the parent counts
// as stopped, so a later initialisation starts the child's own.
void ForgetMonitorAfterFork();
// The library is unloaded from a callback of the running pass, which will
// never go on: gives up the pass's hold of the lock and its list of paths.
// Monitor thread only.
void AbandonMonitorPass();

void EnumerateDevicePaths(const GUID& guid, std::vector<std::string>& paths, const char* filter);
void FilterDevicePath(const char* path, std::vector<std::string>& paths, const char* filter);
void OpenDevicePath(const std::string& path);

}  // namespace pexavo
