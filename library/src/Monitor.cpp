#include "Monitor.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "WinUsb.h"
#include "pexavo/platform/runtime.h"

namespace pexavo {

namespace {

constexpr DWORD MonitorPassInterval = 100;  // milliseconds between two passes
constexpr DWORD InterfaceDetailSize = 1024;

HANDLE monitor_thread = nullptr;
bool monitor_started = false;  // a failed start is not tried again

// The wait between passes, and the wait for the lock, are cut short when the
// library is unloaded or the process ends, so the thread never outlives the
// code it runs. Plain pthread objects: they have no destructor, so they stay
// usable while the process's exit destroys the library's other statics.
pthread_mutex_t stop_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t stop_changed = PTHREAD_COND_INITIALIZER;
std::atomic<bool> stop_requested{false};
std::atomic<std::thread::id> monitor_thread_id{};

bool WaitBetweenPasses() {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::scaled(MonitorPassInterval)).count();
    deadline.tv_sec += static_cast<time_t>(interval / 1000000000);
    deadline.tv_nsec += static_cast<long>(interval % 1000000000);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&stop_mutex);
    while (!stop_requested.load() &&
           pthread_cond_clockwait(&stop_changed, &stop_mutex, CLOCK_MONOTONIC, &deadline) == 0) {
    }
    pthread_mutex_unlock(&stop_mutex);
    return !stop_requested.load();
}

// Takes the library lock for a pass, unless the monitor is stopped while it
// waits: an exchange on another thread may hold the lock for as long as its
// box takes, and the unload or the process's end must not wait for that.
bool AcquireLockForPass() {
    constexpr DWORD Slice = 50;  // milliseconds between two looks at the stop request
    do {
        if (stop_requested.load()) return false;
    } while (!TryAcquireDeviceLock(Slice));
    if (!stop_requested.load()) return true;
    ReleaseDeviceLock();
    return false;
}

// The paths of the listed boxes, looked up once per present path: a pass
// stays linear in the boxes.
std::unordered_set<std::string> ListedPaths() {
    std::unordered_set<std::string> paths;
    for (DeviceNode* node = g_device_list.head; node != nullptr; node = node->next)
        paths.emplace(node->interface_path);
    return paths;
}

// What the running pass holds: the lock that AcquireLockForPass took, released
// at the end of the pass, and its paths. Reachable from `running_pass`, so that
// an unload from one of the pass's callbacks can give them up.
struct Pass {
    Pass();
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    bool holds_lock = true;
    std::vector<std::string> present_paths;
    std::unordered_set<std::string_view> present;  // views of present_paths
    std::unordered_set<std::string> listed;
};

Pass* running_pass = nullptr;  // monitor thread only

Pass::Pass() { running_pass = this; }

Pass::~Pass() {
    running_pass = nullptr;
    if (holds_lock) ReleaseDeviceLock();
}

void MonitorPass() {
    if (!AcquireLockForPass()) return;
    Pass pass;
    std::vector<std::string>& present_paths = pass.present_paths;
    EnumerateDevicePaths(BoxInterfaceGuid, present_paths, BoxPathFilter);
    std::unordered_set<std::string_view>& present = pass.present;
    present.insert(present_paths.begin(), present_paths.end());

    // A removal callback may call the exports, WUOfflineDevice among them, and
    // so free the nodes after the one removed: each removal starts the walk
    // again from the head. Nodes already passed are present, so nothing repeats.
    for (DeviceNode* node = g_device_list.head; node != nullptr;) {
        if (node->interface_path[0] != '\0' && present.count(node->interface_path) == 0 &&
            node->vendor_id == BoxVendorId && node->product_id == BoxProductId) {
            RemoveDevice(node->winusb_handle, g_device_list);
            node = g_device_list.head;
        } else {
            node = node->next;
        }
    }

    // A box opened here is appended at the tail at once, so later entries of
    // the same pass see it; an arrival callback that empties the list
    // (WUOfflineDevice) makes the listed paths be read again.
    std::unordered_set<std::string>& listed = pass.listed;
    listed = ListedPaths();
    for (const std::string& path : present_paths) {
        if (listed.count(path) != 0) continue;
        const std::uint32_t before = g_device_list.count;
        OpenDevicePath(path);
        if (g_device_list.count == before + 1)
            listed.insert(path);
        else if (g_device_list.count != before)
            listed = ListedPaths();
    }
}

DWORD WINAPI DeviceMonitorThread(LPVOID) {
    // However the thread ends (a callback may end it by pthread_exit or its
    // cancellation), a later thread given the same id is not taken for it.
    struct Leaving {
        Leaving() { monitor_thread_id.store(std::this_thread::get_id()); }
        ~Leaving() { monitor_thread_id.store(std::thread::id()); }
        Leaving(const Leaving&) = delete;
        Leaving& operator=(const Leaving&) = delete;
    } leaving;
    while (WaitBetweenPasses()) {
        try {
            MonitorPass();
        } catch (const std::exception&) {
            // Out of memory for this pass's path list: the next pass tries again.
        }
    }
    return 0;
}

}  // namespace

std::int32_t StartDeviceMonitor(DeviceCallback arrival, DeviceCallback removal) {
    DeviceArrivedCallback.store(arrival);
    DeviceRemovedCallback.store(removal);
    DeviceLock lock;
    if (!monitor_started) {
        monitor_started = true;
        // Empty at load; in a forked child it holds the boxes of the parent's
        // monitor, whose handles the child has copies of.
        ReleaseAllDevices(g_device_list);
        std::memset(&g_device_list, 0, sizeof(g_device_list));
        monitor_thread = CreateThread(nullptr, 0, DeviceMonitorThread, nullptr, 0, nullptr);
    }
    return 0;
}

bool StopDeviceMonitor(DWORD milliseconds) {
    if (monitor_thread == nullptr) return true;
    pthread_mutex_lock(&stop_mutex);
    stop_requested.store(true);
    pthread_cond_broadcast(&stop_changed);
    pthread_mutex_unlock(&stop_mutex);
    // Unloaded from the monitor's own thread (a callback that ends the process
    // or unloads the library): waiting would be waiting for ourselves. The
    // thread goes on alone: the process's end or the platform ends it.
    if (OnMonitorThread()) {
        CloseHandle(monitor_thread);
        monitor_thread = nullptr;
        return false;
    }
    if (WaitForSingleObject(monitor_thread, milliseconds) != WAIT_OBJECT_0) return false;
    CloseHandle(monitor_thread);
    monitor_thread = nullptr;
    return true;
}

void ForgetMonitorAfterFork() {
    if (OnMonitorThread()) return;  // forked from a callback: the monitor goes on here
    if (monitor_thread != nullptr) CloseHandle(monitor_thread);  // counts as ended (platform)
    monitor_thread = nullptr;
    monitor_started = false;
    monitor_thread_id.store(std::thread::id());
    running_pass = nullptr;
    // The monitor may have held or waited on them at the fork.
    pthread_mutex_init(&stop_mutex, nullptr);
    pthread_cond_init(&stop_changed, nullptr);
}

bool OnMonitorThread() { return monitor_thread_id.load() == std::this_thread::get_id(); }

void AbandonMonitorPass() {
    Pass* pass = running_pass;
    if (pass == nullptr) return;
    running_pass = nullptr;
    if (pass->holds_lock) {
        pass->holds_lock = false;
        ReleaseDeviceLock();
    }
    std::unordered_set<std::string_view>().swap(pass->present);
    std::unordered_set<std::string>().swap(pass->listed);
    std::vector<std::string>().swap(pass->present_paths);
}

void EnumerateDevicePaths(const GUID& guid, std::vector<std::string>& paths, const char* filter) {
    paths.clear();
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return;
    auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::calloc(1, InterfaceDetailSize));
    if (detail == nullptr) {
        SetupDiDestroyDeviceInfoList(set);
        return;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    try {
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof(data);
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) break;
            if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, InterfaceDetailSize, nullptr, nullptr)) break;
            FilterDevicePath(detail->DevicePath, paths, filter);
        }
    } catch (const std::bad_alloc&) {
        // No memory for one more path: the pass goes on with those found so far.
    }
    SetupDiDestroyDeviceInfoList(set);
    std::free(detail);
}

void FilterDevicePath(const char* path, std::vector<std::string>& paths, const char* filter) {
    const char* field = std::strchr(path, '#');
    field = field == nullptr ? path : field + 1;
    const char* end = std::strchr(field, '#');
    std::string part = end == nullptr ? std::string() : std::string(field, end);
    if (part == filter) paths.emplace_back(path);
}

void OpenDevicePath(const std::string& path) {
    // A node holds at most 239 characters of path. A longer path, cut to fit,
    // would never match its node again and every pass would open the box anew,
    // piling up handles; such a box is not listed.
    if (path.size() >= InterfacePathSize) return;
    // Without WinUSB there is nothing to open the box with.
    if (!DLLLoaded || WinUsb_Initialize == nullptr || WinUsb_Free == nullptr) return;

    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;

    WINUSB_INTERFACE_HANDLE winusb = WINUSB_INVALID_HANDLE;
    if (!WinUsb_Initialize(file, &winusb) || winusb == WINUSB_INVALID_HANDLE) {
        CloseHandle(file);
        return;
    }

    g_device_list.pending_file_handle = file;
    std::memset(g_device_list.pending_path, 0, InterfacePathSize);
    std::memcpy(g_device_list.pending_path, path.c_str(), path.size());
    if (AddDevice(winusb, g_device_list) == 0) {
        WinUsb_Free(winusb);
        CloseHandle(file);
    }
}

}  // namespace pexavo
