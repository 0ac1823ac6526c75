// The WinUSB stand-in: exports the 22 WinUSB entry points by name. Opening an
// interface, freeing it and synchronous control transfers do real work on the
// device tree; the pipe, power and descriptor calls fail cleanly, since
// nothing here drives a box through them.
#include <pthread.h>

#include <mutex>
#include <unordered_set>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/winusb.h"

// Gives each entry point C linkage and default visibility, so a loader finds it by its plain
// WinUSB name even when the rest of the library is built with hidden symbols.
#define WINUSB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The object behind every WINUSB_INTERFACE_HANDLE this file hands out. The link is shared, so a
// transfer that has already copied it keeps the device link alive even if WinUsb_Free deletes this
// object meanwhile.
struct Interface {
    std::shared_ptr<platform::DeviceLink> link;
};

struct Interfaces {
    std::mutex mutex;
    // Every handle from a successful WinUsb_Initialize that WinUsb_Free has not yet released. A
    // handle is looked up here before it is dereferenced, so freed or foreign pointers are
    // rejected instead of followed.
    std::unordered_set<Interface*> live;
};

// Kept until the stand-in is unloaded: at process exit a monitor thread of
// the library may still open and free interfaces while static objects are
// destroyed, so the registry is never destroyed while interfaces are live.
Interfaces* interfaces_instance = new Interfaces;

Interfaces& interfaces() { return *interfaces_instance; }

// A fork takes the registry's lock, so the child finds the registry whole.
// (None is left once the stand-in's end has destroyed it.)
void lockForFork() {
    // The pointer is null once releaseInterfaces has deleted the registry, and then there is no
    // lock to take.
    if (interfaces_instance != nullptr) interfaces_instance->mutex.lock();
}
void unlockAfterFork() {
    if (interfaces_instance != nullptr) interfaces_instance->mutex.unlock();
}

// Unregistered by the system when the stand-in is unloaded.
__attribute__((constructor)) void registerForkHandlers() { pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork); }

// Deletes the registry only when no handle is live. If any handle is still open, the registry
// stays allocated so that later Initialize and Free calls still find it.
__attribute__((destructor)) void releaseInterfaces() {
    bool idle;
    {
        std::lock_guard lock(interfaces_instance->mutex);
        idle = interfaces_instance->live.empty();
    }
    if (idle) {
        delete interfaces_instance;
        interfaces_instance = nullptr;
    }
}

// Copies the link under the lock and returns it. Null means the handle was never issued or has
// been freed, and every caller maps that to ERROR_INVALID_HANDLE.
std::shared_ptr<platform::DeviceLink> linkOf(WINUSB_INTERFACE_HANDLE handle) {
    Interfaces& all = interfaces();
    std::lock_guard lock(all.mutex);
    auto* iface = static_cast<Interface*>(handle);
    if (all.live.count(iface) == 0) return nullptr;
    return iface->link;
}

BOOL unsupported() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // namespace

// Checks run in this order: null out-pointer, a file handle with no device link, then a device no
// longer attached. On any failure *handle is left untouched.
WINUSB_EXPORT BOOL WINAPI WinUsb_Initialize(HANDLE device, PWINUSB_INTERFACE_HANDLE handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto link = platform::DeviceLink::ofFile(device);
    if (!link) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!link->attached()) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    auto* iface = new Interface{std::move(link)};
    {
        Interfaces& all = interfaces();
        std::lock_guard lock(all.mutex);
        // The handle is registered before it is written to the caller. Any handle the caller can
        // see therefore already passes linkOf.
        all.live.insert(iface);
    }
    // Paired with noteWinUsbHandleClosed in WinUsb_Free, once for each handle.
    platform::noteWinUsbHandleOpened();
    *handle = iface;
    return TRUE;
}

WINUSB_EXPORT BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE handle) {
    auto* iface = static_cast<Interface*>(handle);
    {
        Interfaces& all = interfaces();
        std::lock_guard lock(all.mutex);
        // Nothing is erased for an unknown or already freed handle. A second Free therefore fails
        // with ERROR_INVALID_HANDLE instead of deleting the object twice.
        if (all.live.erase(iface) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete iface;
    platform::noteWinUsbHandleClosed();
    return TRUE;
}

WINUSB_EXPORT BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE handle, WINUSB_SETUP_PACKET setup,
                                                 PUCHAR buffer, ULONG buffer_length, PULONG transferred,
                                                 LPOVERLAPPED overlapped) {
    // Zeroed first, so each early failure reports 0 bytes moved.
    if (transferred != nullptr) *transferred = 0;
    auto link = linkOf(handle);
    if (!link) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // wLength is rebuilt from the two bytes of the setup packet. For example, LLength 0x40 and
    // HLength 0x01 give 0x0140, which is 320 bytes.
    const ULONG length = static_cast<ULONG>(setup.LLength | (setup.HLength << 8));
    // Only synchronous transfers are served. The requested length must fit the caller's buffer,
    // and a null buffer is accepted only for a zero-length transfer.
    if (overlapped != nullptr || length > buffer_length || (length > 0 && buffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint8_t raw[8];
    // The setup packet must be exactly 8 bytes, so it can be passed on byte for byte as a raw
    // setup.
    static_assert(sizeof(raw) == sizeof(setup));
    __builtin_memcpy(raw, &setup, sizeof(raw));
    std::uint32_t moved = 0;
    bool ok = link->controlTransfer(raw, buffer, length, moved);
    // The count is reported even when the transfer fails, so a failed transfer can still show the
    // bytes it moved first.
    if (transferred != nullptr) *transferred = moved;
    return ok ? TRUE : FALSE;
}

WINUSB_EXPORT BOOL WINAPI WinUsb_GetAssociatedInterface(WINUSB_INTERFACE_HANDLE, UCHAR, PWINUSB_INTERFACE_HANDLE) {
    return unsupported();
}
WINUSB_EXPORT BOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, USHORT, PUCHAR, ULONG, PULONG) {
    return unsupported();
}
WINUSB_EXPORT BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE, UCHAR, PUSB_INTERFACE_DESCRIPTOR) {
    return unsupported();
}
WINUSB_EXPORT BOOL WINAPI WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID) {
    return unsupported();
}
WINUSB_EXPORT BOOL WINAPI WinUsb_SetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE, UCHAR) { return unsupported(); }
WINUSB_EXPORT BOOL WINAPI WinUsb_GetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE, PUCHAR) { return unsupported(); }
#if !defined(PEXAVO_WINUSB_OMIT_QUERY_PIPE)
// Compiled unless PEXAVO_WINUSB_OMIT_QUERY_PIPE is defined, in which case this entry point is not
// exported at all.
WINUSB_EXPORT BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, PWINUSB_PIPE_INFORMATION) {
    return unsupported();
}
#endif
WINUSB_EXPORT BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID) {
    return unsupported();
}
WINUSB_EXPORT BOOL WINAPI WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, PULONG, PVOID) {
    return unsupported();
}
WINUSB_EXPORT BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED) {
    return unsupported();
}
WINUSB_EXPORT BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED) {
    return unsupported();
}
WINUSB_EXPORT BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE, UCHAR) { return unsupported(); }
WINUSB_EXPORT BOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE, UCHAR) { return unsupported(); }
WINUSB_EXPORT BOOL WINAPI WinUsb_FlushPipe(WINUSB_INTERFACE_HANDLE, UCHAR) { return unsupported(); }
WINUSB_EXPORT BOOL WINAPI WinUsb_SetPowerPolicy(WINUSB_INTERFACE_HANDLE, ULONG, ULONG, PVOID) { return unsupported(); }
WINUSB_EXPORT BOOL WINAPI WinUsb_GetPowerPolicy(WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID) { return unsupported(); }
WINUSB_EXPORT BOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE, LPOVERLAPPED, PULONG, BOOL) {
    return unsupported();
}
WINUSB_EXPORT PUSB_INTERFACE_DESCRIPTOR WINAPI WinUsb_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR,
                                                                                   PVOID, LONG, LONG, LONG, LONG,
                                                                                   LONG) {
    // Entry points that return a descriptor pointer signal failure with null plus
    // ERROR_NOT_SUPPORTED, instead of the FALSE that unsupported() returns.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}
WINUSB_EXPORT PUSB_COMMON_DESCRIPTOR WINAPI WinUsb_ParseDescriptors(PVOID, ULONG, PVOID, LONG) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}
