// The real USB bus. Each enumeration scans sysfs for the boxes present now; a
// box's device file opens its usbfs node read-write, hands that descriptor to
// libusb (which discovers nothing on its own) and claims interface 0. A box
// that re-enumerates comes back under a new device number: a new attachment.
#include "usbfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <shared_mutex>

#include "pexavo/platform/runtime.h"

namespace platform {
namespace {

const char* const SysfsDevices = "/sys/bus/usb/devices";

DWORD errorOf(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            return ERROR_DEVICE_NOT_CONNECTED;
        case LIBUSB_ERROR_ACCESS:
            return ERROR_ACCESS_DENIED;
        case LIBUSB_ERROR_BUSY:
            return ERROR_BUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ERROR_SEM_TIMEOUT;
        case LIBUSB_ERROR_NO_MEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case LIBUSB_ERROR_INVALID_PARAM:
            return ERROR_INVALID_PARAMETER;
        default:  // a stall, an overflow, an I/O error: WinUSB says the same
            return ERROR_GEN_FAILURE;
    }
}

DWORD errorOfErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return ERROR_DEVICE_NOT_CONNECTED;
        case EBUSY:
            return ERROR_BUSY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// The first line of a sysfs attribute, or empty when there is none.
std::string attribute(const std::string& device, const char* name) {
    std::ifstream in(device + "/" + name);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

bool number(const std::string& text, int base, unsigned long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text.c_str(), &end, base);
    return errno == 0 && end != nullptr && *end == '\0';
}

// A serial number that can stand as the instance of an interface path: the
// path's separators and anything unprintable rule it out.
bool usableSerial(const std::string& serial) {
    if (serial.empty()) return false;
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return c > ' ' && c < 0x7F && c != '#' && c != '\\' && c != '/' && c != ',';
    });
}

struct Found {
    std::string key;  // sysfs name and device number: new for every attachment
    std::string node;
    std::string instance;
};

std::vector<Found> scan() {
    std::vector<Found> found;
    DIR* dir = opendir(SysfsDevices);
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Interfaces ("1-2:1.0") and the dot entries are not devices.
        if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos) continue;
        const std::string device = std::string(SysfsDevices) + "/" + name;
        unsigned long vendor = 0, product = 0, bus = 0, address = 0;
        if (!number(attribute(device, "idVendor"), 16, vendor) || vendor != BoxVendorId) continue;
        if (!number(attribute(device, "idProduct"), 16, product) || product != BoxProductId) continue;
        if (!number(attribute(device, "busnum"), 10, bus) || !number(attribute(device, "devnum"), 10, address))
            continue;
        char node[40];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", bus, address);
        const std::string serial = attribute(device, "serial");
        // Without a usable serial number the port path ("1-2.3") tells boxes apart.
        found.push_back({name + "@" + std::to_string(bus) + "." + std::to_string(address), node,
                         usableSerial(serial) ? serial : name});
    }
    closedir(dir);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
    return found;
}

// One libusb context for the bus, kept until its last device is closed.
class Context {
public:
    explicit Context(libusb_context* context) : context_(context) {}
    ~Context() { libusb_exit(context_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    libusb_context* get() const { return context_; }

private:
    libusb_context* context_;
};

class UsbfsDevice final : public UsbDevice {
public:
    UsbfsDevice(std::shared_ptr<Context> context, std::string node)
        : context_(std::move(context)), node_(std::move(node)) {}
    ~UsbfsDevice() override { close(); }

    bool open() override {
        std::unique_lock lock(mutex_);
        // As on the original platform, the interface has one holder at a time.
        if (handle_ != nullptr) {
            SetLastError(ERROR_BUSY);
            return false;
        }
        const int fd = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            SetLastError(errorOfErrno(errno));
            return false;
        }
        libusb_device_handle* handle = nullptr;
        int result = libusb_wrap_sys_device(context_->get(), static_cast<intptr_t>(fd), &handle);
        if (result == 0) {
            result = libusb_claim_interface(handle, 0);
            if (result != 0) libusb_close(handle);
        }
        if (result != 0) {
            ::close(fd);
            SetLastError(errorOf(result));
            return false;
        }
        fd_ = fd;
        handle_ = handle;
        return true;
    }

    void close() override {
        std::unique_lock lock(mutex_);
        if (handle_ == nullptr) return;
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        ::close(fd_);
        handle_ = nullptr;
        fd_ = -1;
    }

    bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override {
        moved = 0;
        std::shared_lock lock(mutex_);
        if (handle_ == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        const auto word = [&](int at) { return static_cast<std::uint16_t>(setup[at] | (setup[at + 1] << 8)); };
        if (length > 0xFFFF || length < word(6)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // No time-out, as WinUSB's default: a box that is pulled ends the
        // transfer with "no device".
        const int result =
            libusb_control_transfer(handle_, setup[0], setup[1], word(2), word(4), data, word(6), 0);
        if (result >= 0) {
            moved = static_cast<std::uint32_t>(result);
            return true;
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
        SetLastError(errorOf(result));
        return false;
    }

    bool present() const override { return !gone_.load(); }

    // Whether this user may open the node read-write now (another holder
    // claims the interface, not the node, so it does not count here).
    bool accessible() const {
        const int fd = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

private:
    std::shared_ptr<Context> context_;
    const std::string node_;
    mutable std::shared_mutex mutex_;
    int fd_ = -1;
    libusb_device_handle* handle_ = nullptr;
    std::atomic<bool> gone_{false};
};

struct Known {
    std::uint64_t attachment = 0;
    std::string instance;
    std::shared_ptr<UsbfsDevice> device;
};

// Under umockdev the bus is a test bed: no real box can be reached there.
bool mockedBus() { return std::getenv("UMOCKDEV_DIR") != nullptr; }

class UsbfsBus final : public UsbBus {
public:
    const char* name() const override { return "usbfs"; }

    bool start() override {
        std::lock_guard lock(mutex_);
        if (!scaleAllowed()) return false;
        // libusb must not look for devices itself: the bus finds them in sysfs
        // and hands libusb the descriptors it opened.
        libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
        libusb_context* context = nullptr;
        const int result = libusb_init(&context);
        if (result != 0) {
            std::fprintf(stderr, "USB: libusb could not start (%s): no real box is reached\n",
                         libusb_error_name(result));
            return false;
        }
        context_ = std::make_shared<Context>(context);
        return true;
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        unplugAll();
        context_.reset();
    }

    void enumerate(DeviceTree& tree) override {
        std::lock_guard lock(mutex_);
        if (!context_) return;
        if (!scaleAllowed()) {
            unplugAll();
            return;
        }
        const std::vector<Found> found = scan();
        for (auto it = known_.begin(); it != known_.end();) {
            const bool still = it->second.device->present() &&
                               std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.key == it->first; });
            if (still) {
                ++it;
                continue;
            }
            tree.unplug(it->second.attachment);
            it = known_.erase(it);
        }
        for (const Found& f : found) {
            if (known_.count(f.key) != 0) continue;
            auto device = std::make_shared<UsbfsDevice>(context_, f.node);
            const std::uint64_t id =
                tree.plug(BoxInterfaceGuid, interfacePath(BoxVendorId, BoxProductId, f.instance, BoxInterfaceGuid),
                          device);
            known_[f.key] = {id, f.instance, std::move(device)};
        }
    }

    // No driver is installed on this platform: a box counts as having one when
    // this user may open it read-write, so one present but out of reach takes
    // the road of a missing driver.
    std::vector<std::string> classDevices(const GUID& setup_class) override {
        std::vector<std::string> instances;
        if (!(setup_class == WinUsbDriverSetupClass)) return instances;
        std::lock_guard lock(mutex_);
        for (auto& [key, known] : known_)
            if (known.device->accessible()) instances.push_back(known.instance);
        return instances;
    }

private:
    // The time scale shortens every fixed wait, the time a box needs after a
    // reset among them: it must never reach a real box.
    bool scaleAllowed() {
        if (timeScale() == 1.0 || mockedBus()) {
            refusal_told_ = false;
            return true;
        }
        if (!refusal_told_)
            std::fprintf(stderr,
                         "USB: PEXAVO_TIME_SCALE is %g, but a real box needs its waits at real time: the USB bus is "
                         "not used (unset PEXAVO_TIME_SCALE or set it to 1)\n",
                         timeScale());
        refusal_told_ = true;
        return false;
    }

    void unplugAll() {
        for (auto& [key, known] : known_) DeviceTree::instance().unplug(known.attachment);
        known_.clear();
    }

    std::mutex mutex_;
    std::shared_ptr<Context> context_;
    std::map<std::string, Known> known_;
    bool refusal_told_ = false;
};

}  // namespace

std::shared_ptr<UsbBus> makeUsbfsBus() { return std::make_shared<UsbfsBus>(); }

}  // namespace platform
