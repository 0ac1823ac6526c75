// The machine's USB device tree as the platform layer sees it: device
// interfaces that come and go, each backed by a device that answers control
// transfers on endpoint 0. The simulator plugs its boxes in here; SetupAPI,
// CreateFileA and the WinUSB stand-in read it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pexavo/platform/win32.h"

#include "pexavo/platform/export.h"

namespace platform {

// The hardware behind a device interface.
class PEXAVO_PLATFORM_CXX UsbDevice {
public:
    virtual ~UsbDevice();
    // One control transfer on endpoint 0. `setup` is the 8-byte setup packet
    // (wValue, wIndex, wLength low byte first); `data` holds `length` bytes.
    // Returns false when the transfer failed; `moved` tells how many bytes of
    // the data stage went across either way.
    virtual bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t& moved) = 0;
};

// One plugged device interface. The same path may be plugged again later;
// each plug is a new attachment, and handles opened on an earlier one are stale.
struct InterfaceInfo {
    std::uint64_t attachment = 0;
    GUID guid{};
    std::string path;
};

class PEXAVO_PLATFORM_CXX DeviceTree {
public:
    static DeviceTree& instance();

    // Adds an interface at the end of the enumeration order; returns its attachment id.
    std::uint64_t plug(const GUID& guid, const std::string& path, std::shared_ptr<UsbDevice> device);
    // Removes an attachment. Open handles on it fail from then on. False when not plugged.
    bool unplug(std::uint64_t attachment);
    // Removes every attachment with this path.
    void unplugPath(const std::string& path);
    void unplugAll();

    // Another process holds the interface open: CreateFileA fails on it.
    void setHeldElsewhere(std::uint64_t attachment, bool held);

    std::vector<InterfaceInfo> present(const GUID& guid) const;
    std::vector<InterfaceInfo> present() const;

    // Called at the start of every SetupDiGetClassDevsA, on the caller's thread,
    // before the snapshot is taken. Tests use it to act at an exact point of a pass.
    void setEnumerationHook(std::function<void()> hook);

    // Devices of a setup class that the machine knows (their driver is
    // installed), present or not: what SetupDiGetClassDevsA lists for a setup
    // class without DIGCF_DEVICEINTERFACE.
    void registerClassDevice(const GUID& setup_class, const std::string& instance);
    void removeClassDevices(const GUID& setup_class);

    // Counts of handles that are open now, for leak checks.
    std::size_t openFileHandles() const;
    std::size_t openWinUsbHandles() const;

private:
    DeviceTree();
};

// What the WinUSB stand-in needs from a file handle: the attachment it was
// opened on, with a way to reach its device while that attachment lasts.
class PEXAVO_PLATFORM_CXX DeviceLink {
public:
    // Null unless `file` is an open device-interface handle.
    static std::shared_ptr<DeviceLink> ofFile(HANDLE file);
    virtual ~DeviceLink();
    // Fails with ERROR_DEVICE_NOT_CONNECTED (and no byte moved) once the
    // attachment is gone.
    virtual bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t& moved) = 0;
    virtual bool attached() const = 0;
};

// Bookkeeping of the WinUSB stand-in's interface handles.
PEXAVO_PLATFORM_CXX void noteWinUsbHandleOpened();
PEXAVO_PLATFORM_CXX void noteWinUsbHandleClosed();

}  // namespace platform
