// The device-management exports.
#include "DeviceList.h"
#include "Monitor.h"
#include "pexavowin.h"

namespace {
// Copied into the first four words of the caller's array by WUGetDllVersion.
constexpr std::uint32_t DllVersion[4] = {1, 0, 5, 1};
}

extern "C" {

PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGetDllVersion(uint32_t version[6]) {
    // A null array is not treated as an error; the call still returns PEXAVOWIN_OK.
    if (version == nullptr) return PEXAVOWIN_OK;
    for (int i = 0; i < 4; ++i) version[i] = DllVersion[i];
    // The caller provides six words; the last two are left as the caller set them.
    return PEXAVOWIN_OK;
}

PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUInitDeviceFN(WUDeviceCallback arrival, WUDeviceCallback removal) {
    return pexavo::StartDeviceMonitor(arrival, removal);
}

// Starts the monitor with no client callbacks, so list changes notify no one. WUInitDevice is this
// same call.
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUInitTestBoard(void) { return WUInitDeviceFN(nullptr, nullptr); }

PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUInitDevice(void) { return WUInitTestBoard(); }

// The count is read under the library lock. A null out_count still returns PEXAVOWIN_OK.
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGetTestBoardCount(int32_t* out_count) {
    std::uint32_t count = pexavo::CountDevices();
    if (out_count != nullptr) *out_count = static_cast<int32_t>(count);
    return PEXAVOWIN_OK;
}

PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUGetDeviceCount(int32_t* out_count) { return WUGetTestBoardCount(out_count); }

// Closes every box's handles, frees the whole list and clears the selection, without calling the
// removal callback.
PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUOfflineTestBoard(void) {
    pexavo::OfflineDevices();
    return PEXAVOWIN_OK;
}

PEXAVOWIN_API int32_t PEXAVOWIN_CALL WUOfflineDevice(void) { return WUOfflineTestBoard(); }

}  // extern "C"
