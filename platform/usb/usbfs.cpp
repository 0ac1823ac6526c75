// The real USB bus, on libusb's own discovery and hot-plug: each enumeration
// reads the boxes of libusb's device list; a box's device file opens it
// through libusb and claims interface 0. A box that re-enumerates comes back
// under a new device number: a new attachment. The bus sets no process-wide
// libusb option, so a host program's own libusb contexts work as ever.
#include "usbfs.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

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

// The first line of a sysfs attribute, or empty when there is none.
std::string attribute(const std::string& device, const char* name) {
    std::ifstream in(device + "/" + name);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// A serial number that can stand as the instance of an interface path: the
// path's separators and anything unprintable rule it out.
bool usableSerial(const std::string& serial) {
    if (serial.empty()) return false;
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return c > ' ' && c < 0x7F && c != '#' && c != '\\' && c != '/' && c != ',';
    });
}

// "/sys/bus/usb/devices" name of a device: "<bus>-<port>[.<port>...]"; empty
// for a root hub.
std::string sysfsName(libusb_device* device) {
    std::uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth <= 0) return {};
    std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; ++i) {
        if (i > 0) name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

bool isBox(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == BoxVendorId &&
           descriptor.idProduct == BoxProductId;
}

// The boxes this process has reached (found open-able or opened), by instance:
// like the devices a machine knows, they count under the driver's setup class
// while they are away, a restart among them.
class Reached {
public:
    static Reached& instance() {
        static Reached* const reached = new Reached;
        return *reached;
    }
    void note(const std::string& box) {
        std::lock_guard lock(mutex_);
        boxes_.insert(box);
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return {boxes_.begin(), boxes_.end()};
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> boxes_;
};

// One libusb context for the bus, with libusb's own discovery and hot-plug,
// kept until its last device is closed.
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

// One attachment of a box: the libusb device of one device number.
class UsbfsDevice final : public UsbDevice {
public:
    UsbfsDevice(std::shared_ptr<Context> context, libusb_device* device, std::string instance)
        : context_(std::move(context)), device_(libusb_ref_device(device)), instance_(std::move(instance)) {
        char node[40];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned{libusb_get_bus_number(device)},
                      unsigned{libusb_get_device_address(device)});
        node_ = node;
    }
    ~UsbfsDevice() override {
        close();
        libusb_unref_device(device_);
    }
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    bool open() override {
        std::unique_lock lock(mutex_);
        // As on the original platform, the interface has one holder at a time.
        if (handle_ != nullptr) {
            SetLastError(ERROR_BUSY);
            return false;
        }
        libusb_device_handle* handle = nullptr;
        int result = libusb_open(device_, &handle);
        if (result == 0) {
            result = libusb_claim_interface(handle, 0);
            if (result != 0) libusb_close(handle);
        }
        if (result != 0) {
            SetLastError(errorOf(result));
            return false;
        }
        handle_ = handle;
        Reached::instance().note(instance_);
        return true;
    }

    void close() override {
        std::unique_lock lock(mutex_);
        if (handle_ == nullptr) return;
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        handle_ = nullptr;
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
        Reached::instance().note(instance_);
        return true;
    }

private:
    const std::shared_ptr<Context> context_;
    libusb_device* const device_;
    const std::string instance_;
    std::string node_;
    mutable std::shared_mutex mutex_;
    libusb_device_handle* handle_ = nullptr;
    std::atomic<bool> gone_{false};
};

std::atomic<bool> scaled_waits_allowed{false};

class UsbfsBus final : public UsbBus {
public:
    const char* name() const override { return "usbfs"; }

    bool start() override {
        std::lock_guard lock(mutex_);
        if (!scaleAllowed()) return false;
        // On a machine without usbfs libusb cannot start: every enumeration
        // tries again, and the reason is told once.
        startContext();
        return true;
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        unplugAll();
        context_.reset();
    }

    // libusb keeps the context's device list up to date from the kernel's
    // hot-plug events, so a pass costs one copy of that list and a look-up for
    // each box. A box whose device number changed is a new attachment; when
    // its path left the tree in the same pass (a re-enumeration quicker than a
    // pass), it is plugged only once an enumeration of the box interfaces has
    // been taken without it, so that nobody keeps a handle on the old one.
    void enumerate(DeviceTree& tree) override {
        std::lock_guard lock(mutex_);
        if (!scaleAllowed()) {
            unplugAll();
            return;
        }
        if (!context_ && !startContext()) return;
        libusb_device** list = nullptr;
        const ssize_t listed = libusb_get_device_list(context_->get(), &list);
        if (listed < 0) return;  // no memory: the tree stays as it is until the next pass
        std::unordered_set<libusb_device*> boxes;
        for (ssize_t i = 0; i < listed; ++i)
            if (isBox(list[i])) boxes.insert(list[i]);

        const std::uint64_t enumerations = tree.interfaceEnumerations(BoxInterfaceGuid);
        for (auto it = known_.begin(); it != known_.end();) {
            Known& known = it->second;
            const bool listed_now = boxes.erase(it->first) != 0;
            if (listed_now && known.device->present()) {
                ++it;
                continue;
            }
            if (known.attachment != 0) {
                tree.unplug(known.attachment);
                known.attachment = 0;
                absent_[known.instance] = enumerations;
            }
            // A device that a transfer found gone stays known, unplugged,
            // until libusb has seen it leave.
            if (listed_now) {
                ++it;
                continue;
            }
            std::erase(waiting_, it->first);
            it = known_.erase(it);
        }

        std::vector<std::pair<std::string, libusb_device*>> arriving;
        for (libusb_device* device : boxes) arriving.emplace_back(sysfsName(device), device);
        // Boxes found together are plugged in the order of their ports.
        std::sort(arriving.begin(), arriving.end());
        for (auto& [name, device] : arriving) {
            const std::string serial = attribute(std::string(SysfsDevices) + "/" + name, "serial");
            // Without a usable serial number the port path ("1-2.3") tells boxes apart.
            std::string instance = usableSerial(serial) ? serial : name;
            auto box = std::make_shared<UsbfsDevice>(context_, device, instance);
            known_.emplace(device, Known{0, std::move(instance), std::move(box)});
            waiting_.push_back(device);
        }

        std::vector<libusb_device*> still_waiting;
        for (libusb_device* device : waiting_) {
            Known& known = known_.at(device);
            const auto absent = absent_.find(known.instance);
            if (absent != absent_.end() && enumerations <= absent->second) {
                still_waiting.push_back(device);
                continue;
            }
            known.attachment = tree.plug(BoxInterfaceGuid,
                                         interfacePath(BoxVendorId, BoxProductId, known.instance, BoxInterfaceGuid),
                                         known.device);
        }
        waiting_.swap(still_waiting);
        std::erase_if(absent_, [&](const auto& absent) { return enumerations > absent.second; });
        libusb_free_device_list(list, 1);
    }

    // No driver is installed on this platform: a box counts as having one when
    // this user may open it read-write, so one present but out of reach takes
    // the road of a missing driver. As the devices a machine knows, a box that
    // this process has reached counts while it is away.
    std::vector<std::string> classDevices(const GUID& setup_class) override {
        if (!(setup_class == WinUsbDriverSetupClass)) return {};
        std::lock_guard lock(mutex_);
        for (auto& [device, known] : known_)
            if (known.device->present()) known.device->accessible();
        return Reached::instance().all();
    }

private:
    struct Known {
        std::uint64_t attachment = 0;  // 0: not plugged (yet, or any more)
        std::string instance;
        std::shared_ptr<UsbfsDevice> device;
    };

    bool startContext() {
        libusb_context* context = nullptr;
        const int result = libusb_init(&context);
        if (result != 0) {
            if (!start_failure_told_)
                std::fprintf(stderr, "USB: libusb could not start (%s): no real box is reached\n",
                             libusb_error_name(result));
            start_failure_told_ = true;
            return false;
        }
        context_ = std::make_shared<Context>(context);
        return true;
    }

    // The time scale shortens every fixed wait, the time a box needs after a
    // reset among them: it must never reach a real box.
    bool scaleAllowed() {
        if (timeScale() == 1.0 || scaled_waits_allowed.load()) {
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
        for (auto& [device, known] : known_)
            if (known.attachment != 0) DeviceTree::instance().unplug(known.attachment);
        known_.clear();
        waiting_.clear();
        absent_.clear();
    }

    std::mutex mutex_;
    std::shared_ptr<Context> context_;
    std::unordered_map<libusb_device*, Known> known_;
    std::vector<libusb_device*> waiting_;  // known, not plugged yet, in the order found
    // Instances unplugged, with the count of box-interface enumerations then.
    std::unordered_map<std::string, std::uint64_t> absent_;
    bool refusal_told_ = false;
    bool start_failure_told_ = false;
};

}  // namespace

std::shared_ptr<UsbBus> makeUsbfsBus() { return std::make_shared<UsbfsBus>(); }

void allowScaledWaitsOnRealBus() { scaled_waits_allowed.store(true); }

}  // namespace platform
