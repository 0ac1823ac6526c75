// Discovery of boxes and the hot-plug monitor.
#pragma once

#include <string>
#include <vector>

#include "DeviceList.h"
#include "pexavo/platform/win32.h"

namespace pexavo {

extern const GUID BoxInterfaceGuid;
extern const char* const BoxPathFilter;

std::int32_t StartDeviceMonitor(DeviceCallback arrival, DeviceCallback removal);
// Ends the monitor thread and waits for it; used when the library is unloaded.
void StopDeviceMonitor();

void EnumerateDevicePaths(const GUID& guid, std::vector<std::string>& paths, const char* filter);
void FilterDevicePath(const char* path, std::vector<std::string>& paths, const char* filter);
void OpenDevicePath(const std::string& path);

}  // namespace pexavo
