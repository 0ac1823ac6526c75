/*
 * Keeps the library's open boxes in a singly linked list guarded by one process-wide mutex. After
 * each single change, it passes the new count to a client callback. AddDevice appends a node built
 * from a WinUSB handle plus the path and file handle left pending in the list. RemoveDevice
 * unlinks one node by its WinUSB handle, and ReleaseAllDevices empties the list. Each removal
 * closes the node's handles before freeing it. Callbacks are made only after the lock's scope has
 * ended.
 */
#include "DeviceList.h"

#include <cstdlib>
#include <cstring>

#include "WinUsb.h"
#include "pexavo/platform/vcl.h"
#include "pexavo/platform/win32.h"

namespace pexavo {

DeviceList g_device_list{};
std::atomic<DeviceCallback> DeviceArrivedCallback{nullptr};
std::atomic<DeviceCallback> DeviceRemovedCallback{nullptr};

// Created by the library's entry at load; see LibraryEntry.cpp.
extern HANDLE g_device_lock;

void AcquireDeviceLock() {
    // The wait's result is not needed: an abandoned lock is owned like a free one.
    WaitForSingleObject(g_device_lock, INFINITE);
}

void ReleaseDeviceLock() { ReleaseMutex(g_device_lock); }

bool TryAcquireDeviceLock(DWORD milliseconds) {
    const DWORD result = WaitForSingleObject(g_device_lock, milliseconds);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

namespace {

// The count is cut to its low 16 bits, so 70000 reaches the client as 4464.
void NotifyCount(const std::atomic<DeviceCallback>& slot, std::uint32_t count) {
    DeviceCallback callback = slot.load();
    // Through the platform: the callback may unload this library (see
    // ProcessDetach), and must then not return into it.
    if (callback != nullptr) platform::callClient(callback, count & 0xFFFFu);
}

void ReleaseNodeHandles(DeviceNode* node) {
    if (node->winusb_handle != WINUSB_INVALID_HANDLE && WinUsb_Free != nullptr) WinUsb_Free(node->winusb_handle);
    if (node->file_handle != INVALID_HANDLE_VALUE) CloseHandle(node->file_handle);
}

}  // namespace

int AddDevice(WINUSB_INTERFACE_HANDLE winusb_handle, DeviceList& list) {
    // calloc zeroes the node, so next starts null. On failure, the pending path and file handle
    // stay in the list untouched.
    auto* node = static_cast<DeviceNode*>(std::calloc(1, sizeof(DeviceNode)));
    if (node == nullptr) {
        vcl::ApplicationMessageBox("Failed allocating memory", "Warning", vcl::MB_OK | vcl::MB_ICONSTOP);
        return 0;
    }
    node->winusb_handle = winusb_handle;
    node->vendor_id = BoxVendorId;
    node->product_id = BoxProductId;
    node->file_handle = list.pending_file_handle;
    std::memcpy(node->interface_path, list.pending_path, InterfacePathSize);
    // The copy can fill all 240 bytes, so the last byte is forced to zero. The pending path is
    // then cleared for the next arrival.
    node->interface_path[InterfacePathSize - 1] = '\0';
    std::memset(list.pending_path, 0, InterfacePathSize);

    std::uint32_t count;
    {
        DeviceLock lock;
        // Appending at the tail keeps arrival order. The count is taken inside the lock, so the
        // callback gets the value this call produced.
        DeviceNode** link = &list.head;
        while (*link != nullptr) link = &(*link)->next;
        *link = node;
        count = ++list.count;
    }
    NotifyCount(DeviceArrivedCallback, count);
    return 1;
}

void RemoveDevice(WINUSB_INTERFACE_HANDLE winusb_handle, DeviceList& list) {
    std::uint32_t count;
    {
        DeviceLock lock;
        DeviceNode** link = &list.head;
        while (*link != nullptr && (*link)->winusb_handle != winusb_handle) link = &(*link)->next;
        DeviceNode* node = *link;
        // An unknown handle changes nothing and calls no one.
        if (node == nullptr) return;
        // The selection must not keep pointing at a node that is freed below.
        if (list.selected == node) list.selected = nullptr;
        *link = node->next;
        ReleaseNodeHandles(node);
        std::free(node);
        count = --list.count;
    }
    NotifyCount(DeviceRemovedCallback, count);
}

void ReleaseAllDevices(DeviceList& list) {
    DeviceLock lock;
    DeviceNode* node = list.head;
    while (node != nullptr) {
        DeviceNode* next = node->next;
        ReleaseNodeHandles(node);
        std::free(node);
        node = next;
    }
    list.head = nullptr;
    list.selected = nullptr;
    list.count = 0;
}

std::uint32_t CountDevices() {
    DeviceLock lock;
    return g_device_list.count;
}

void OfflineDevices() { ReleaseAllDevices(g_device_list); }

}  // namespace pexavo
