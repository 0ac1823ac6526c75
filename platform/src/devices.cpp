// The USB device tree, device-interface files and SetupAPI.
#include "pexavo/platform/devices.h"

#include <pthread.h>
#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "kernel_object.h"

namespace platform {

// One plugged device interface. It stays alive while the tree's list or any open file or link
// holds it, so a handle opened before an unplug still reaches its device and learns of the unplug
// through the flag.
struct DeviceTree::Attachment {
    std::uint64_t id = 0;
    GUID guid{};
    std::string path;
    std::shared_ptr<UsbDevice> device;
    // True from plug until unplug or unplugAll clears it, after the attachment has left the list.
    // It is atomic because file objects and links read it without the tree's lock.
    std::atomic<bool> attached{true};
};

using Attachment = DeviceTree::Attachment;

namespace detail {

// What the files and SetupAPI of this unit reach inside the tree.
struct TreeAccess {
    static std::atomic<std::size_t>& openFiles() { return DeviceTree::instance().open_files_; }
    static std::atomic<std::size_t>& openWinUsb() { return DeviceTree::instance().open_winusb_; }

    // Returns a shared reference, so the attachment outlives the lock and a concurrent unplug; the
    // caller must still check attached.
    static std::shared_ptr<Attachment> find(const char* path) {
        DeviceTree& tree = DeviceTree::instance();
        std::lock_guard lock(tree.mutex_);
        // Device paths, like every Windows path, match without regard to case.
        for (auto& a : tree.attachments_)
            if (strcasecmp(a->path.c_str(), path) == 0) return a;
        return nullptr;
    }

    // The hook is copied under the lock and run by the caller after the lock is released, so a
    // hook that plugs devices can take the lock itself.
    static std::function<void()> hook() {
        DeviceTree& tree = DeviceTree::instance();
        std::lock_guard lock(tree.mutex_);
        return tree.enumeration_hook_;
    }

    // Counted before the snapshot is taken: an enumeration that counts has not
    // seen a device that left before it.
    static void countEnumeration(const GUID& guid) {
        DeviceTree& tree = DeviceTree::instance();
        std::lock_guard lock(tree.mutex_);
        // Classes are kept in a short list in first-counted order; the first enumeration of a
        // class adds its entry with a count of 1.
        for (auto& [known, count] : tree.enumerations_)
            if (known == guid) {
                ++count;
                return;
            }
        tree.enumerations_.emplace_back(guid, 1);
    }

    // Members of a setup class carry id 0, since they are not attachments. Their path field holds
    // the device's instance string.
    static std::vector<InterfaceInfo> classDevices(const GUID& setup_class) {
        DeviceTree& tree = DeviceTree::instance();
        std::lock_guard lock(tree.mutex_);
        std::vector<InterfaceInfo> result;
        for (auto& [guid, instance] : tree.class_devices_)
            if (guid == setup_class) result.push_back({0, guid, instance});
        return result;
    }

    // A fork takes the tree's lock, so the child finds the tree whole.
    static void lockForFork() { DeviceTree::instance().mutex_.lock(); }
    static void unlockAfterFork() { DeviceTree::instance().mutex_.unlock(); }
};

namespace {
// Runs when the library loads: the tree's lock is taken before a fork and released afterwards in
// both parent and child.
[[gnu::constructor]] void registerForkHandlers() {
    pthread_atfork(TreeAccess::lockForFork, TreeAccess::unlockAfterFork, TreeAccess::unlockAfterFork);
}
}  // namespace

}  // namespace detail

// Implemented with the choice of buses.
void enumerateUsbBuses();
std::vector<std::string> usbBusClassDevices(const GUID& setup_class);

namespace {

using detail::TreeAccess;

// One handle from CreateFileA, made only after the device's open succeeded. The destructor closes
// the device, so every successful open is paired with one close however long other holders keep
// the object. The open-file count tracks how many of these exist.
class FileObject : public detail::KernelObject {
public:
    explicit FileObject(std::shared_ptr<Attachment> attachment) : attachment_(std::move(attachment)) {
        ++TreeAccess::openFiles();
    }
    ~FileObject() override {
        attachment_->device->close();
        --TreeAccess::openFiles();
    }
    const std::shared_ptr<Attachment>& attachment() const { return attachment_; }

private:
    std::shared_ptr<Attachment> attachment_;
};

// Reaches the device behind a file handle. It shares the attachment, so it keeps working, and
// keeps reporting unplugs, after the file handle itself is closed.
class AttachmentLink : public DeviceLink {
public:
    explicit AttachmentLink(std::shared_ptr<Attachment> attachment) : attachment_(std::move(attachment)) {}
    bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override {
        // Cleared first, so a failure before any transfer reports zero bytes moved.
        moved = 0;
        if (!attached()) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return false;
        }
        // The error is cleared so that after a failure the code can tell whether the device set
        // one. If the device fails without setting an error, the result becomes ERROR_GEN_FAILURE;
        // if the device left during the transfer, ERROR_DEVICE_NOT_CONNECTED replaces whatever it
        // set.
        SetLastError(ERROR_SUCCESS);
        bool ok = attachment_->device->controlTransfer(setup, data, length, moved);
        // A device that reports more than the buffer holds is clipped: 70 reported for a 64-byte
        // buffer gives 64.
        if (moved > length) moved = length;
        if (!ok) {
            if (!attached())
                SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            else if (GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_GEN_FAILURE);
        }
        return ok;
    }
    // Both conditions are needed: the tree must still list the attachment and the device must
    // report itself present.
    bool attached() const override { return attachment_->attached.load() && attachment_->device->present(); }

private:
    std::shared_ptr<Attachment> attachment_;
};

// A snapshot of the interfaces present when the set was made; every member
// is of the set's class.
class DevInfoSet : public detail::KernelObject {
public:
    explicit DevInfoSet(const GUID& class_guid) : guid(class_guid) {}
    const GUID guid;
    std::vector<InterfaceInfo> members;
};

// The SetupAPI calls below treat a null result as an invalid handle.
std::shared_ptr<DevInfoSet> lookupSet(HDEVINFO set) { return detail::lookup<DevInfoSet>(set); }

}  // namespace

UsbDevice::~UsbDevice() = default;
UsbBus::~UsbBus() = default;
// A bus that names no devices of a setup class adds none.
std::vector<std::string> UsbBus::classDevices(const GUID&) { return {}; }
DeviceLink::~DeviceLink() = default;

// Lowercase hex in 8-4-4-4-12 groups inside braces: 38 characters plus the terminator fit in 40. A
// Data1 of 0x1234 prints as 00001234.
std::string guidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string interfacePath(std::uint16_t vendor, std::uint16_t product, const std::string& instance,
                          const GUID& guid) {
    char device[24];
    std::snprintf(device, sizeof device, "vid_%04x&pid_%04x", static_cast<unsigned>(vendor),
                  static_cast<unsigned>(product));
    return std::string("\\\\?\\usb#") + device + "#" + instance + "#" + guidText(guid);
}

DeviceTree::DeviceTree() = default;

// Allocated once and never freed, so the tree outlives static destructors and a handle closed
// during exit can still reach it.
DeviceTree& DeviceTree::instance() {
    static DeviceTree* tree = new DeviceTree;
    return *tree;
}

// The attachment is filled in before the lock is taken. The id is assigned under the lock, so ids
// rise in list order and no two attachments share one.
std::uint64_t DeviceTree::plug(const GUID& guid, const std::string& path, std::shared_ptr<UsbDevice> device) {
    auto attachment = std::make_shared<Attachment>();
    attachment->guid = guid;
    attachment->path = path;
    attachment->device = std::move(device);
    std::lock_guard lock(mutex_);
    attachment->id = next_id_++;
    attachments_.push_back(attachment);
    return attachment->id;
}

// Returns false for an unknown id, including one already unplugged. The flag is cleared outside
// the lock, after removal, so no new snapshot or CreateFileA can find the attachment once it reads
// false.
bool DeviceTree::unplug(std::uint64_t id) {
    std::shared_ptr<Attachment> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = attachments_.begin(); it != attachments_.end(); ++it) {
            if ((*it)->id == id) {
                gone = *it;
                attachments_.erase(it);
                break;
            }
        }
    }
    if (!gone) return false;
    gone->attached.store(false);
    return true;
}

// The list is swapped out under the lock, so devices plugged after the swap stay plugged.
void DeviceTree::unplugAll() {
    std::vector<std::shared_ptr<Attachment>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(attachments_);
    }
    for (auto& a : gone) a->attached.store(false);
}

// A null guid selects every interface. The result is a copy, so later plugs and unplugs do not
// change it.
std::vector<InterfaceInfo> DeviceTree::snapshot(const GUID* guid) const {
    std::vector<InterfaceInfo> result;
    std::lock_guard lock(mutex_);
    for (auto& a : attachments_)
        if (guid == nullptr || a->guid == *guid) result.push_back({a->id, a->guid, a->path});
    return result;
}

std::vector<InterfaceInfo> DeviceTree::present(const GUID& guid) const {
    startUsbBuses();
    return snapshot(&guid);
}

std::vector<InterfaceInfo> DeviceTree::present() const {
    startUsbBuses();
    return snapshot(nullptr);
}

void DeviceTree::setEnumerationHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    enumeration_hook_ = std::move(hook);
}

// Zero for a class never enumerated.
std::uint64_t DeviceTree::interfaceEnumerations(const GUID& guid) const {
    std::lock_guard lock(mutex_);
    for (auto& [known, count] : enumerations_)
        if (known == guid) return count;
    return 0;
}

// The same class and instance registered twice is stored once.
void DeviceTree::registerClassDevice(const GUID& setup_class, const std::string& instance) {
    std::lock_guard lock(mutex_);
    for (auto& [guid, known] : class_devices_)
        if (guid == setup_class && known == instance) return;
    class_devices_.emplace_back(setup_class, instance);
}

std::size_t DeviceTree::openFileHandles() const { return open_files_.load(); }
std::size_t DeviceTree::openWinUsbHandles() const { return open_winusb_.load(); }

// Null when the handle is not a file from CreateFileA.
std::shared_ptr<DeviceLink> DeviceLink::ofFile(HANDLE file) {
    auto object = detail::lookup<FileObject>(file);
    if (!object) return nullptr;
    return std::make_shared<AttachmentLink>(object->attachment());
}

void noteWinUsbHandleOpened() { ++TreeAccess::openWinUsb(); }
void noteWinUsbHandleClosed() { --TreeAccess::openWinUsb(); }

}  // namespace platform

using namespace platform;

// Accepts only OPEN_EXISTING with read or write access; the share mode, security, flags and
// template are ignored. A path that is unknown, or whose device has been unplugged, fails with
// ERROR_FILE_NOT_FOUND. A device that refuses to open without setting an error yields
// ERROR_GEN_FAILURE.
PEXAVO_PLATFORM_API HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                                              DWORD disposition, DWORD, HANDLE) {
    if (path == nullptr || disposition != OPEN_EXISTING || (access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    startUsbBuses();
    std::shared_ptr<Attachment> found = detail::TreeAccess::find(path);
    if (!found || !found->attached.load()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    if (!found->device->open()) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return detail::registerObject(std::make_shared<FileObject>(found));
}

PEXAVO_PLATFORM_API HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* class_guid, PCSTR, HWND, DWORD flags) {
    if (class_guid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    startUsbBuses();
    enumerateUsbBuses();
    // Without DIGCF_DEVICEINTERFACE the set lists the devices of a setup class; it runs no hook
    // and counts no enumeration.
    if ((flags & DIGCF_DEVICEINTERFACE) == 0) {
        // The devices of a setup class: those the machine knows, and those the
        // buses count there.
        auto set = std::make_shared<DevInfoSet>(*class_guid);
        set->members = detail::TreeAccess::classDevices(*class_guid);
        for (const std::string& instance : usbBusClassDevices(*class_guid))
            set->members.push_back({0, *class_guid, instance});
        return detail::registerObject(std::move(set));
    }
    // The hook runs before the count and the snapshot, so a device it plugs is part of this very
    // set.
    if (auto hook = detail::TreeAccess::hook()) hook();
    detail::TreeAccess::countEnumeration(*class_guid);
    auto set = std::make_shared<DevInfoSet>(*class_guid);
    set->members = DeviceTree::instance().present(*class_guid);
    return detail::registerObject(std::move(set));
}

// Reserved is set to index + 1, so a zero Reserved marks data this call never filled in. The
// detail call reads the member back at Reserved - 1.
PEXAVO_PLATFORM_API BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* guid,
                                                            DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    auto set = lookupSet(handle);
    if (!set || guid == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Members are all of the set's class: the index is their position, so a
    // walk through the set looks each one up once.
    if (!(set->guid == *guid) || index >= set->members.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = set->members[index].guid;
    data->Flags = 1;  // active
    data->Reserved = static_cast<ULONG_PTR>(index) + 1;
    return TRUE;
}

// Two-call pattern: a path of 40 characters needs the offset of DevicePath plus 41 bytes. A first
// call with no buffer learns that size through required_size and gets ERROR_INSUFFICIENT_BUFFER.
PEXAVO_PLATFORM_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                                 DWORD detail_size, DWORD* required_size,
                                                                 PSP_DEVINFO_DATA) {
    auto set = lookupSet(handle);
    if (!set || data == nullptr || data->Reserved == 0 || data->Reserved > set->members.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = set->members[data->Reserved - 1].path;
    const std::size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1;
    if (required_size != nullptr) *required_size = static_cast<DWORD>(needed);
    if (detail == nullptr || detail_size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize is checked only after the size check, so the sizing call need not supply a structure.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

// Unlike the interface walk, the index is not checked against a GUID. DevInst and Reserved are
// index + 1, so neither is zero for a filled entry.
PEXAVO_PLATFORM_API BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA device_info) {
    auto set = lookupSet(handle);
    if (!set || device_info == nullptr || device_info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (index >= set->members.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    device_info->ClassGuid = set->members[index].guid;
    device_info->DevInst = static_cast<DWORD>(index + 1);
    device_info->Reserved = index + 1;
    return TRUE;
}

// Only device-information sets are accepted, so a file or mutex handle passed here is refused
// rather than closed.
PEXAVO_PLATFORM_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    if (!lookupSet(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}
