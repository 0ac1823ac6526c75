// The library's shared state: the one lock, the list of open boxes and the
// client callback slots.
#pragma once

#include <atomic>
#include <cstdint>

#include "pexavo/platform/box_ids.h"
#include "pexavo/platform/winusb.h"

namespace pexavo {

using platform::BoxProductId;
using platform::BoxVendorId;
constexpr std::size_t InterfacePathSize = 240;  // with the terminating zero

#define WINUSB_INVALID_HANDLE (reinterpret_cast<WINUSB_INTERFACE_HANDLE>(static_cast<std::intptr_t>(-1)))

struct DeviceNode {
    DeviceNode* next;
    WINUSB_INTERFACE_HANDLE winusb_handle;
    std::uint32_t vendor_id;
    std::uint32_t product_id;
    char interface_path[InterfacePathSize];
    HANDLE file_handle;
};

struct DeviceList {
    std::uint32_t count;
    DeviceNode* head;
    DeviceNode* selected;
    char pending_path[InterfacePathSize];
    HANDLE pending_file_handle;
};

using DeviceCallback = void(WINAPI*)(std::uint32_t count);

extern DeviceList g_device_list;
extern std::atomic<DeviceCallback> DeviceArrivedCallback;
extern std::atomic<DeviceCallback> DeviceRemovedCallback;

void AcquireDeviceLock();
void ReleaseDeviceLock();
// Takes the lock when it can within `milliseconds`; true when it did (a lock
// abandoned by its owner thread is taken over too).
bool TryAcquireDeviceLock(DWORD milliseconds);

// Holds the library lock for a scope; every path releases what it took.
class DeviceLock {
public:
    DeviceLock() { AcquireDeviceLock(); }
    ~DeviceLock() { ReleaseDeviceLock(); }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
};

int AddDevice(WINUSB_INTERFACE_HANDLE winusb_handle, DeviceList& list);
void RemoveDevice(WINUSB_INTERFACE_HANDLE winusb_handle, DeviceList& list);
void ReleaseAllDevices(DeviceList& list);
std::uint32_t CountDevices();
void OfflineDevices();

}  // namespace pexavo
