// The machine's USB device tree as the platform layer sees it: device
// interfaces that come and go, each backed by a device that answers control
// transfers on endpoint 0. Buses (the real one through usbfs, the simulated
// one) plug their devices in here; SetupAPI, CreateFileA and the WinUSB
// stand-in read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pexavo/platform/box_ids.h"
#include "pexavo/platform/win32.h"

#include "pexavo/platform/export.h"

namespace platform {

// "{423980e8-e1c8-407c-8d5e-aaa9bff390e3}": lower case, in braces.
PEXAVO_PLATFORM_CXX std::string guidText(const GUID& guid);
// The interface path of a USB device interface, in the form and case the
// system's own paths take: "\\?\usb#vid_04d8&pid_ed1e#<instance>#{guid}".
PEXAVO_PLATFORM_CXX std::string interfacePath(std::uint16_t vendor, std::uint16_t product,
                                              const std::string& instance, const GUID& guid);

// The hardware behind a device interface, as a bus hands it to the tree.
class PEXAVO_PLATFORM_CXX UsbDevice {
public:
    virtual ~UsbDevice();
    // Opens the device read-write for one device file and claims its
    // interface 0. False, with the last error set, when it cannot be:
    // ERROR_BUSY while another holder has it, ERROR_ACCESS_DENIED when this
    // user may not open it, ERROR_DEVICE_NOT_CONNECTED once it is gone.
    virtual bool open() { return true; }
    // Ends one successful open.
    virtual void close() {}
    // One control transfer on endpoint 0. `setup` is the 8-byte setup packet
    // (wValue, wIndex, wLength low byte first); `data` holds `length` bytes.
    // Returns false when the transfer failed; `moved` tells how many bytes of
    // the data stage went across either way.
    virtual bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t& moved) = 0;
    // False once the device has left the bus (a transfer found it gone).
    virtual bool present() const { return true; }
};

// One plugged device interface. The same path may be plugged again later;
// each plug is a new attachment, and handles opened on an earlier one are stale.
struct InterfaceInfo {
    std::uint64_t attachment = 0;
    GUID guid{};
    std::string path;
};

namespace detail {
struct TreeAccess;
}

class PEXAVO_PLATFORM_CXX DeviceTree {
public:
    static DeviceTree& instance();

    // Adds an interface at the end of the enumeration order; returns its attachment id.
    std::uint64_t plug(const GUID& guid, const std::string& path, std::shared_ptr<UsbDevice> device);
    // Removes an attachment. Open handles on it fail from then on. False when not plugged.
    bool unplug(std::uint64_t attachment);
    void unplugAll();

    // The interfaces plugged now (the buses started first).
    std::vector<InterfaceInfo> present(const GUID& guid) const;
    std::vector<InterfaceInfo> present() const;

    // Called at the start of every SetupDiGetClassDevsA, on the caller's thread,
    // before the snapshot is taken. Tests use it to act at an exact point of a pass.
    void setEnumerationHook(std::function<void()> hook);
    // How many SetupDiGetClassDevsA enumerations of this interface class have
    // taken their snapshot so far. A bus tells by it whether anybody has looked
    // at the class since one of its devices left.
    std::uint64_t interfaceEnumerations(const GUID& guid) const;

    // Devices of a setup class that the machine knows (their driver is
    // installed), present or not: what SetupDiGetClassDevsA lists for a setup
    // class without DIGCF_DEVICEINTERFACE, beside what the buses count there.
    void registerClassDevice(const GUID& setup_class, const std::string& instance);

    // Counts of handles that are open now, for leak checks.
    std::size_t openFileHandles() const;
    std::size_t openWinUsbHandles() const;

    struct Attachment;

private:
    friend struct detail::TreeAccess;
    DeviceTree();
    std::vector<InterfaceInfo> snapshot(const GUID* guid) const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Attachment>> attachments_;  // enumeration order
    std::uint64_t next_id_ = 1;
    std::function<void()> enumeration_hook_;
    std::vector<std::pair<GUID, std::uint64_t>> enumerations_;
    std::vector<std::pair<GUID, std::string>> class_devices_;
    std::atomic<std::size_t> open_files_{0};
    std::atomic<std::size_t> open_winusb_{0};
};

// A source of devices: the real USB bus, or the simulated one. Buses are
// started at the first enumeration of the process, and each enumeration asks
// every started bus to bring the tree up to date.
class PEXAVO_PLATFORM_CXX UsbBus {
public:
    virtual ~UsbBus();
    virtual const char* name() const = 0;
    // False when the bus cannot be used; it has then said why on standard error.
    virtual bool start() = 0;
    // Unplugs what the bus plugged; the bus may be started again.
    virtual void stop() = 0;
    // Plugs the devices that arrived since the last call and unplugs those gone.
    virtual void enumerate(DeviceTree& tree) = 0;
    // The instances the bus counts under a setup class without DIGCF_DEVICEINTERFACE.
    virtual std::vector<std::string> classDevices(const GUID& setup_class);
};

// The simulator offers its bus when it is loaded. Which buses a process uses
// is chosen at the first enumeration (see usb/usb_buses.cpp).
PEXAVO_PLATFORM_CXX void offerSimulatedBus(std::shared_ptr<UsbBus> bus);
// Starts the chosen buses unless they run; false when none could start.
PEXAVO_PLATFORM_CXX bool startUsbBuses();
// Stops the started buses; the next enumeration chooses and starts again.
PEXAVO_PLATFORM_CXX void stopUsbBuses();
// The names of the buses started now.
PEXAVO_PLATFORM_CXX std::vector<std::string> startedUsbBuses();
// The real bus is not used under a time scale other than 1: a real box needs
// its waits at real time. A host whose usbfs nodes are served by a program of
// its own, not by boxes, lifts that refusal for the whole process.
PEXAVO_PLATFORM_CXX void allowScaledWaitsOnRealBus();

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
