// The USB device tree, device-interface files and SetupAPI.
#include "pexavo/platform/devices.h"

#include <dlfcn.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel_object.h"

namespace platform {
namespace {

struct Attachment {
    std::uint64_t id = 0;
    GUID guid{};
    std::string path;
    std::shared_ptr<UsbDevice> device;
    std::atomic<bool> attached{true};
    std::atomic<bool> held_elsewhere{false};
};

struct TreeState {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Attachment>> attachments;  // enumeration order
    std::uint64_t next_id = 1;
    std::function<void()> enumeration_hook;
    std::vector<std::pair<GUID, std::string>> class_devices;
    std::atomic<std::size_t> open_files{0};
    std::atomic<std::size_t> open_winusb{0};
};

TreeState& state() {
    static TreeState* instance = new TreeState;
    return *instance;
}

class FileObject : public detail::KernelObject {
public:
    explicit FileObject(std::shared_ptr<Attachment> attachment) : attachment_(std::move(attachment)) {
        ++state().open_files;
    }
    ~FileObject() override { --state().open_files; }
    const std::shared_ptr<Attachment>& attachment() const { return attachment_; }

private:
    std::shared_ptr<Attachment> attachment_;
};

class AttachmentLink : public DeviceLink {
public:
    explicit AttachmentLink(std::shared_ptr<Attachment> attachment) : attachment_(std::move(attachment)) {}
    bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override {
        moved = 0;
        if (!attachment_->attached.load()) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return false;
        }
        bool ok = attachment_->device->controlTransfer(setup, data, length, moved);
        if (moved > length) moved = length;
        if (!ok) SetLastError(attachment_->attached.load() ? ERROR_GEN_FAILURE : ERROR_DEVICE_NOT_CONNECTED);
        return ok;
    }
    bool attached() const override { return attachment_->attached.load(); }

private:
    std::shared_ptr<Attachment> attachment_;
};

// A snapshot of the interfaces present when the set was made.
class DevInfoSet : public detail::KernelObject {
public:
    std::vector<InterfaceInfo> members;
};

std::shared_ptr<DevInfoSet> lookupSet(HDEVINFO set) { return detail::lookup<DevInfoSet>(set); }

}  // namespace

UsbDevice::~UsbDevice() = default;
DeviceLink::~DeviceLink() = default;

DeviceTree::DeviceTree() = default;

DeviceTree& DeviceTree::instance() {
    static DeviceTree* tree = new DeviceTree;
    return *tree;
}

std::uint64_t DeviceTree::plug(const GUID& guid, const std::string& path, std::shared_ptr<UsbDevice> device) {
    auto attachment = std::make_shared<Attachment>();
    attachment->guid = guid;
    attachment->path = path;
    attachment->device = std::move(device);
    TreeState& s = state();
    std::lock_guard lock(s.mutex);
    attachment->id = s.next_id++;
    s.attachments.push_back(attachment);
    return attachment->id;
}

bool DeviceTree::unplug(std::uint64_t id) {
    std::shared_ptr<Attachment> gone;
    {
        TreeState& s = state();
        std::lock_guard lock(s.mutex);
        for (auto it = s.attachments.begin(); it != s.attachments.end(); ++it) {
            if ((*it)->id == id) {
                gone = *it;
                s.attachments.erase(it);
                break;
            }
        }
    }
    if (!gone) return false;
    gone->attached.store(false);
    return true;
}

void DeviceTree::unplugPath(const std::string& path) {
    std::vector<std::shared_ptr<Attachment>> gone;
    {
        TreeState& s = state();
        std::lock_guard lock(s.mutex);
        for (auto it = s.attachments.begin(); it != s.attachments.end();) {
            if ((*it)->path == path) {
                gone.push_back(*it);
                it = s.attachments.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& a : gone) a->attached.store(false);
}

void DeviceTree::unplugAll() {
    std::vector<std::shared_ptr<Attachment>> gone;
    {
        TreeState& s = state();
        std::lock_guard lock(s.mutex);
        gone.swap(s.attachments);
    }
    for (auto& a : gone) a->attached.store(false);
}

void DeviceTree::setHeldElsewhere(std::uint64_t id, bool held) {
    TreeState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& a : s.attachments)
        if (a->id == id) a->held_elsewhere.store(held);
}

std::vector<InterfaceInfo> DeviceTree::present(const GUID& guid) const {
    std::vector<InterfaceInfo> result;
    TreeState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& a : s.attachments)
        if (a->guid == guid) result.push_back({a->id, a->guid, a->path});
    return result;
}

std::vector<InterfaceInfo> DeviceTree::present() const {
    std::vector<InterfaceInfo> result;
    TreeState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& a : s.attachments) result.push_back({a->id, a->guid, a->path});
    return result;
}

void DeviceTree::setEnumerationHook(std::function<void()> hook) {
    TreeState& s = state();
    std::lock_guard lock(s.mutex);
    s.enumeration_hook = std::move(hook);
}

void DeviceTree::registerClassDevice(const GUID& setup_class, const std::string& instance) {
    TreeState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& [guid, known] : s.class_devices)
        if (guid == setup_class && known == instance) return;
    s.class_devices.emplace_back(setup_class, instance);
}

void DeviceTree::removeClassDevices(const GUID& setup_class) {
    TreeState& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.class_devices, [&](const auto& entry) { return entry.first == setup_class; });
}

std::size_t DeviceTree::openFileHandles() const { return state().open_files.load(); }
std::size_t DeviceTree::openWinUsbHandles() const { return state().open_winusb.load(); }

std::shared_ptr<DeviceLink> DeviceLink::ofFile(HANDLE file) {
    auto object = detail::lookup<FileObject>(file);
    if (!object) return nullptr;
    return std::make_shared<AttachmentLink>(object->attachment());
}

void noteWinUsbHandleOpened() { ++state().open_winusb; }
void noteWinUsbHandleClosed() { --state().open_winusb; }

namespace {

// A process started with PEXAVO_SIM_BOXES set finds those simulated boxes
// plugged in before any library of it starts, as hardware would be.
__attribute__((constructor)) void bootSimulatedHardware() {
    if (std::getenv("PEXAVO_SIM_BOXES") == nullptr) return;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&bootSimulatedHardware), &info) == 0 || info.dli_fname == nullptr) return;
    std::string folder = info.dli_fname;
    auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
    void* sim = dlopen((folder + "/libpexavosim.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (sim == nullptr) {
        std::fprintf(stderr, "PEXAVO_SIM_BOXES is set but the simulator could not be loaded: %s\n", dlerror());
        return;
    }
    auto boot = reinterpret_cast<void (*)()>(dlsym(sim, "pexavo_sim_boot"));
    if (boot != nullptr) boot();
}

}  // namespace
}  // namespace platform

using namespace platform;

PEXAVO_PLATFORM_API HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                                              DWORD disposition, DWORD, HANDLE) {
    if (path == nullptr || disposition != OPEN_EXISTING || (access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<Attachment> found;
    {
        TreeState& s = state();
        std::lock_guard lock(s.mutex);
        // Device paths, like every Windows path, match without regard to case.
        for (auto& a : s.attachments)
            if (strcasecmp(a->path.c_str(), path) == 0) found = a;
    }
    if (!found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (found->held_elsewhere.load()) {
        SetLastError(ERROR_ACCESS_DENIED);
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
    if ((flags & DIGCF_DEVICEINTERFACE) == 0) {
        // The devices of a setup class; this machine keeps no others than the
        // known ones, so present and profile sets are the same.
        auto set = std::make_shared<DevInfoSet>();
        TreeState& s = state();
        std::lock_guard lock(s.mutex);
        for (auto& [guid, instance] : s.class_devices)
            if (guid == *class_guid) set->members.push_back({0, guid, instance});
        return detail::registerObject(std::move(set));
    }
    std::function<void()> hook;
    {
        TreeState& s = state();
        std::lock_guard lock(s.mutex);
        hook = s.enumeration_hook;
    }
    if (hook) hook();
    auto set = std::make_shared<DevInfoSet>();
    set->members = DeviceTree::instance().present(*class_guid);
    return detail::registerObject(std::move(set));
}

PEXAVO_PLATFORM_API BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* guid,
                                                            DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    auto set = lookupSet(handle);
    if (!set || guid == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::size_t position = 0;
    for (auto& member : set->members) {
        if (!(member.guid == *guid)) continue;
        if (position++ == index) {
            data->InterfaceClassGuid = member.guid;
            data->Flags = 1;  // active
            data->Reserved = static_cast<ULONG_PTR>(&member - set->members.data()) + 1;
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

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
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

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

PEXAVO_PLATFORM_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    if (!lookupSet(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}
