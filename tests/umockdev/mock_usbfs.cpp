/*
 * Plays the kernel's usbfs for the box under a umockdev test bed. Each box plugged through the box
 * interface becomes a Node: a sysfs record plus a device node whose reads return the descriptors
 * and whose ioctls are answered here. Submitted control URBs are sent to the box's UsbDevice and
 * queued as done until their client reaps them; while transfers are held they wait in pending
 * instead. Other interfaces go to the simulated bus socket, and the top bit of an id tells unplug
 * which side owns it. After an unplug a Node keeps answering the clients that still hold it, with
 * "no device".
 */
#include "mock_usbfs.h"

#include <linux/capability.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

namespace testing_support {

namespace {

// The box's descriptors as usbfs reads them from the node: device,
// configuration with one vendor interface and no endpoint beside endpoint 0.
std::vector<std::uint8_t> descriptors(bool serial) {
    return {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xD8, 0x04, 0x1E, 0xED, 0x00, 0x01,
            0x01, 0x02, static_cast<std::uint8_t>(serial ? 0x03 : 0x00), 0x01,
            0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
            0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
}

// Writes each byte as two upper-case hex digits, so {0x12, 0x01} gives "1201"; plug puts this text
// after the node's name in the record's N: line.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char two[3];
    for (std::uint8_t b : bytes) {
        // `two` holds two digits and the terminator, so `sizeof two` bounds every write.
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

}  // namespace

// One device node, from the box's plug to the end of the test bed: after the
// box leaves, the node answers "no device" to the clients that still hold it.
struct MockUsbfs::Node {
    // Handed back by plug: the top bit is set and the low bits are the address.
    std::uint64_t id = 0;
    std::string syspath;
    std::string devnode;  // "/dev/bus/usb/001/002"
    std::string file;     // the node inside the test bed
    std::shared_ptr<platform::UsbDevice> device;
    std::vector<std::uint8_t> descriptors;
    unsigned address = 0;
    // The ioctl handler attached to devnode; the Node holds one reference and drops it in its
    // destructor.
    UMockdevIoctlBase* handler = nullptr;

    // Guards the fields below it; a box transfer in carryOut runs without it, so other clients'
    // ioctls are not blocked behind the box.
    std::mutex mutex;
    bool removed = false;
    // While set, submitted URBs wait in pending until release carries them out.
    bool hold = false;
    UMockdevIoctlClient* claimer = nullptr;  // holds interface 0 (one reference)
    struct Urb {
        UMockdevIoctlClient* client;
        UMockdevIoctlData* urb;  // one reference
    };
    std::deque<Urb> pending;  // submitted, not carried out yet
    std::deque<Urb> done;     // carried out, not reaped yet
    // Each client's offset into descriptors, so successive reads by one opener continue where the
    // last one stopped.
    std::map<UMockdevIoctlClient*, std::size_t> read_at;

    // Drops the references that the queued URBs, the claimer and the handler hold.
    ~Node() {
        for (auto* queue : {&pending, &done})
            for (auto& u : *queue) g_object_unref(u.urb);
        if (claimer != nullptr) g_object_unref(claimer);
        if (handler != nullptr) g_object_unref(handler);
    }

    // The usbfs URB as the client laid it out, seen through the data umockdev copied from it.
    static usbdevfs_urb* urbOf(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

    // Carries out a control URB on the box; no lock held.
    void carryOut(UMockdevIoctlData* data) {
        usbdevfs_urb* urb = urbOf(data);
        GError* error = nullptr;
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
            data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
        urb = urbOf(data);
        // Without a resolvable buffer, or with one too short for the 8-byte setup packet, the URB
        // ends with EINVAL and nothing moved.
        if (buffer == nullptr || urb->buffer_length < 8) {
            if (error != nullptr) g_error_free(error);
            urb->status = -EINVAL;
            urb->actual_length = 0;
            return;
        }
        std::uint8_t* bytes = buffer->data;
        // wLength is bytes 6 and 7 of the setup packet, low byte first: 0x16, 0x00 gives 22.
        const std::uint32_t length = static_cast<std::uint32_t>(bytes[6] | (bytes[7] << 8));
        std::uint32_t moved = 0;
        // The data stage must fit behind the setup. With buffer_length 30, a wLength of 22 passes
        // (22 + 8 = 30), while 23 fails with EPIPE without reaching the box.
        bool ok = length + 8 <= static_cast<std::uint32_t>(urb->buffer_length) &&
                  device->controlTransfer(bytes, bytes + 8, length, moved);
        bool gone;
        {
            std::lock_guard lock(mutex);
            // Read after the transfer, so a box pulled while it ran reports ENODEV with nothing
            // moved, even if the device had answered.
            gone = removed;
        }
        urb->status = gone ? -ENODEV : ok ? 0 : -EPIPE;
        urb->actual_length = ok && !gone ? static_cast<int>(moved) : 0;
    }

    void complete(UMockdevIoctlClient* client, long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
    }

    // Answers one usbfs request under the mutex, releasing it before completing the client. An
    // argument that cannot be resolved leaves the switch and ends with EFAULT.
    gboolean ioctl(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        GError* error = nullptr;
        std::unique_lock lock(mutex);
        // After removal only reaping and releasing still work, so a client can collect the URBs
        // that remove ended and let go of the interface; every other request gets ENODEV.
        if (removed && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_RELEASEINTERFACE) {
            lock.unlock();
            complete(client, -1, ENODEV);
            return TRUE;
        }
        switch (request) {
            case USBDEVFS_CONNECTINFO: {
                UMockdevIoctlData* info = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), &error);
                if (info == nullptr) break;
                auto* ci = reinterpret_cast<usbdevfs_connectinfo*>(info->data);
                // The address given at plug, the same number that appears in the devnode name and
                // the devnum attribute.
                ci->devnum = address;
                ci->slow = 0;
                lock.unlock();
                complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_GET_SPEED:
                lock.unlock();
                complete(client, 3, 0);  // high speed
                return TRUE;
            case USBDEVFS_CONTROL: {
                // libusb asks the active configuration with a standard request.
                UMockdevIoctlData* ctrl =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), &error);
                if (ctrl == nullptr) break;
                auto* c = reinterpret_cast<usbdevfs_ctrltransfer*>(ctrl->data);
                // Only GET_CONFIGURATION is answered, with value 1 and one byte moved. Every other
                // synchronous control transfer stalls with EPIPE, so the box's own traffic has to
                // come as URBs.
                if (c->bRequestType == 0x80 && c->bRequest == 0x08 && c->wLength == 1) {
                    UMockdevIoctlData* value =
                        umockdev_ioctl_data_resolve(ctrl, offsetof(usbdevfs_ctrltransfer, data), 1, &error);
                    if (value == nullptr) break;
                    value->data[0] = 1;
                    lock.unlock();
                    complete(client, 1, 0);
                    return TRUE;
                }
                lock.unlock();
                complete(client, -1, EPIPE);
                return TRUE;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE: {
                UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
                if (number == nullptr) break;
                // Only interface 0 exists; any other number gets EINVAL.
                if (*reinterpret_cast<unsigned*>(number->data) != 0) {
                    lock.unlock();
                    complete(client, -1, EINVAL);
                    return TRUE;
                }
                // A claimer whose client has gone loses the claim first, so an opener that closed
                // without releasing does not keep the box busy.
                if (claimer != nullptr && !umockdev_ioctl_client_get_connected(claimer)) {
                    g_object_unref(claimer);
                    claimer = nullptr;
                }
                int result = 0;
                // A claim by a second client fails with EBUSY, and a repeated claim by the holder
                // succeeds. A release by a client that does not hold the interface succeeds and
                // changes nothing.
                if (request == USBDEVFS_CLAIMINTERFACE) {
                    if (claimer == nullptr)
                        claimer = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
                    else if (claimer != client)
                        result = EBUSY;
                } else if (claimer == client) {
                    g_object_unref(claimer);
                    claimer = nullptr;
                }
                lock.unlock();
                complete(client, result == 0 ? 0 : -1, result);
                return TRUE;
            }
            case USBDEVFS_SUBMITURB: {
                UMockdevIoctlData* urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
                if (urb == nullptr) break;
                // Only control URBs on endpoint 0 are taken, matching descriptors that list no
                // other endpoint.
                if (urbOf(urb)->type != USBDEVFS_URB_TYPE_CONTROL || urbOf(urb)->endpoint != 0) {
                    lock.unlock();
                    complete(client, -1, EINVAL);
                    return TRUE;
                }
                // The queue's own reference, dropped when the URB is reaped, when a new opener
                // arrives at the same client address, or in the destructor.
                g_object_ref(urb);
                if (hold) {
                    pending.push_back({client, urb});
                    lock.unlock();
                } else {
                    lock.unlock();
                    // Runs the transfer before submit completes, without the lock, so the result
                    // is already in done when the client first reaps.
                    carryOut(urb);
                    lock.lock();
                    done.push_back({client, urb});
                    lock.unlock();
                }
                // A held URB is also accepted at once; its result arrives later through reaping.
                complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_REAPURBNDELAY: {
                // Hands this client its oldest finished URB by writing that URB's pointer into the
                // caller's argument, then drops the queue's reference.
                for (auto it = done.begin(); it != done.end(); ++it) {
                    if (it->client != client) continue;
                    UMockdevIoctlData* urb = it->urb;
                    done.erase(it);
                    lock.unlock();
                    UMockdevIoctlData* where = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
                    const bool set = where != nullptr && umockdev_ioctl_data_set_ptr(where, 0, urb);
                    g_object_unref(urb);
                    if (!set) break;
                    complete(client, 0, 0);
                    return TRUE;
                }
                // With nothing to reap, the answer is ENODEV once the box has gone and EAGAIN
                // before, so a polling client can tell the two apart.
                const bool gone = removed;
                // A failed pointer write breaks out of the loop only, and arrives here with the
                // lock already released.
                if (lock.owns_lock()) lock.unlock();
                complete(client, -1, gone ? ENODEV : EAGAIN);
                return TRUE;
            }
            case USBDEVFS_DISCARDURB: {
                // Finds the client's URB by its address on the client side. A waiting URB ends
                // with ENOENT and goes to done to be reaped. One already carried out cannot be
                // discarded and gets EINVAL.
                for (auto it = pending.begin(); it != pending.end(); ++it) {
                    if (it->client != client || it->urb->client_addr != arg->client_addr) continue;
                    urbOf(it->urb)->status = -ENOENT;
                    urbOf(it->urb)->actual_length = 0;
                    done.push_back(*it);
                    pending.erase(it);
                    lock.unlock();
                    complete(client, 0, 0);
                    return TRUE;
                }
                lock.unlock();
                complete(client, -1, EINVAL);
                return TRUE;
            }
            default:
                lock.unlock();
                complete(client, -1, ENOTTY);
                return TRUE;
        }
        if (lock.owns_lock()) lock.unlock();
        if (error != nullptr) g_error_free(error);
        complete(client, -1, EFAULT);
        return TRUE;
    }

    // Each read continues from the client's offset. A client reading 16 bytes at a time gets
    // successive slices, then 0 once the descriptors are used up.
    gboolean read(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex);
            std::size_t& at = read_at[client];
            if (at < descriptors.size()) {
                n = std::min(descriptors.size() - at, static_cast<std::size_t>(arg->data_len));
                std::memcpy(arg->data, descriptors.data() + at, n);
                at += n;
            }
        }
        complete(client, static_cast<long>(n), 0);
        return TRUE;
    }

    // A new opener: a client object may stand at the address of one gone before.
    void connected(UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex);
        // Without dropping them, URBs left by the earlier client would be reaped by the new
        // opener.
        read_at[client] = 0;
        for (auto* queue : {&pending, &done})
            std::erase_if(*queue, [&](const Urb& u) {
                if (u.client != client) return false;
                g_object_unref(u.urb);
                return true;
            });
    }

    // The box left the bus: waiting URBs end with "no device".
    void remove() {
        std::lock_guard lock(mutex);
        removed = true;
        for (auto& u : pending) {
            urbOf(u.urb)->status = -ENODEV;
            urbOf(u.urb)->actual_length = 0;
            done.push_back(u);
        }
        pending.clear();
    }

    // Clears hold and carries out the waiting URBs in submission order, each outside the lock and
    // queued as done after its transfer. Because pending is swapped out first, a discard arriving
    // meanwhile finds nothing and gets EINVAL.
    void release() {
        std::deque<Urb> going;
        {
            std::lock_guard lock(mutex);
            hold = false;
            going.swap(pending);
        }
        for (auto& u : going) {
            carryOut(u.urb);
            std::lock_guard lock(mutex);
            done.push_back(u);
        }
    }
};

namespace {

// Signal trampolines to the Node whose raw pointer was given as user data. That Node stays alive,
// in nodes_ and then in the destructor's list.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node) {
    return static_cast<MockUsbfs::Node*>(node)->ioctl(client);
}

gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node) {
    return static_cast<MockUsbfs::Node*>(node)->read(client);
}

void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node) {
    static_cast<MockUsbfs::Node*>(node)->connected(client);
}

}  // namespace

std::shared_ptr<MockUsbfs> MockUsbfs::create() { return std::shared_ptr<MockUsbfs>(new MockUsbfs); }

MockUsbfs::MockUsbfs() : testbed_(umockdev_testbed_new()) {
    // The nodes answer at once, whatever the time scale of the test.
    platform::allowScaledWaitsOnRealBus();
    // A machine with USB has these before any device comes: libusb starts on them.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    for (const char* folder : {"/dev/bus/usb", "/sys/bus/usb/devices"})
        g_mkdir_with_parents((std::string(root) + folder).c_str(), 0755);
    g_free(root);
}

MockUsbfs::~MockUsbfs() {
    // A client may still hold a node open until the process ends (the
    // library's monitor releases its boxes when it is unloaded), and its last
    // ioctls wait for an answer: the test bed and the nodes stay for the
    // whole process.
    static auto* const kept = new std::vector<std::shared_ptr<Node>>;
    // The list is allocated once and never freed, so the nodes of every MockUsbfs made in the
    // process gather there and are never destroyed.
    kept->insert(kept->end(), nodes_.begin(), nodes_.end());
    static auto* const beds = new std::vector<UMockdevTestbed*>;
    beds->push_back(testbed_);
}

// Asked only once the test bed exists: the answer is cached at the first call.
bool MockUsbfs::mocked() const { return umockdev_in_mock_environment(); }

void MockUsbfs::setPort(Port port) {
    std::lock_guard lock(mutex_);
    port_ = std::move(port);
}

// Mocked ids have the top bit set, so unplug can send any other id to the simulated socket. For
// example, address 2 gives 0x8000000000000002 and /dev/bus/usb/001/002.
std::uint64_t MockUsbfs::plug(const GUID& guid, const std::string& path, std::shared_ptr<platform::UsbDevice> device) {
    // The older firmware's kernel-driver interface stays on the simulated bus.
    if (!(guid == platform::BoxInterfaceGuid)) return sim::treeSocket().plug(guid, path, std::move(device));
    std::lock_guard lock(mutex_);
    auto node = std::make_shared<Node>();
    node->id = (1ull << 63) | next_address_;
    node->address = next_address_++;
    node->device = std::move(device);
    // The descriptors name a serial string only when the port has a serial, matching the serial
    // attribute added below.
    node->descriptors = descriptors(port_.serial.has_value());
    char devnode[32];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03u", node->address);
    node->devnode = devnode;
    node->syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + port_.name;
    // A record in umockdev's text format: P: holds the sysfs path without "/sys", and N: holds the
    // node name without "/dev/" followed by its contents in hex. E: lines are properties and A:
    // lines are attributes.
    std::string record = "P: " + node->syspath.substr(4) + "\nN: " + node->devnode.substr(5) + "=" +
                         hex(node->descriptors) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" +
                         node->devnode + "\nA: idProduct=ed1e\nA: busnum=1\nA: devnum=" +
                         std::to_string(node->address) + "\nA: bConfigurationValue=1\nA: speed=480\n";
    if (port_.serial) record += "A: serial=" + *port_.serial + "\n";
    GError* error = nullptr;
    // Fails by throwing with umockdev's message, or "?" when it gave none; the node is not yet in
    // nodes_.
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        const std::string why = error != nullptr ? error->message : "?";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("umockdev could not add the box: " + why);
    }
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(onIoctl), node.get());
    g_signal_connect(node->handler, "handle-read", G_CALLBACK(onRead), node.get());
    g_signal_connect(node->handler, "client-connected", G_CALLBACK(onConnected), node.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, node->devnode.c_str(), node->handler, &error)) {
        const std::string why = error != nullptr ? error->message : "?";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("umockdev could not attach to the box's node: " + why);
    }
    // libusb takes a device in only with its descriptors, which the kernel
    // shows in sysfs: only now, with the handler in place, may a client find
    // and open the node. The arrival is told again, as an "add" that libusb
    // handled before the descriptors were there has dropped the device.
    umockdev_testbed_set_attribute(testbed_, node->syspath.c_str(), "idVendor", "04d8");
    umockdev_testbed_set_attribute_binary(testbed_, node->syspath.c_str(), "descriptors",
                                          node->descriptors.data(), static_cast<int>(node->descriptors.size()));
    umockdev_testbed_uevent(testbed_, node->syspath.c_str(), "add");
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    // The node's file inside the test bed root, which setNodeMode changes.
    node->file = std::string(root) + node->devnode;
    g_free(root);
    nodes_.push_back(node);
    return node->id;
}

void MockUsbfs::unplug(std::uint64_t id) {
    // A top bit of zero marks an id that the simulated socket gave out.
    if ((id >> 63) == 0) {
        sim::treeSocket().unplug(id);
        return;
    }
    std::lock_guard lock(mutex_);
    for (auto& node : nodes_) {
        if (node->id != id || node->syspath.empty()) continue;
        // Marked removed before the "remove" uevent, so a client acting on the uevent already gets
        // ENODEV. Clearing syspath marks the node gone, which makes a second unplug of the same id
        // do nothing.
        node->remove();
        umockdev_testbed_uevent(testbed_, node->syspath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, node->syspath.c_str());
        node->syspath.clear();
    }
}

// The devnode of the first node still plugged, or empty when none is plugged.
std::string MockUsbfs::node() const {
    std::lock_guard lock(mutex_);
    for (auto& node : nodes_)
        if (!node->syspath.empty()) return node->devnode;
    return {};
}

// Sets the mode on the file of every plugged node; nodes already unplugged are left as they are.
void MockUsbfs::setNodeMode(unsigned mode) {
    std::lock_guard lock(mutex_);
    for (auto& node : nodes_)
        if (!node->syspath.empty()) chmod(node->file.c_str(), static_cast<mode_t>(mode));
}

void MockUsbfs::holdTransfers(bool hold) {
    // The node list is copied under mutex_, so release's box transfers run without holding it. A
    // hold covers only the nodes that exist now; a node plugged later starts unheld.
    std::vector<std::shared_ptr<Node>> nodes;
    {
        std::lock_guard lock(mutex_);
        nodes = nodes_;
    }
    for (auto& node : nodes) {
        if (hold) {
            std::lock_guard lock(node->mutex);
            node->hold = true;
        } else {
            node->release();
        }
    }
}

// Counts the URBs waiting across all nodes. Removed nodes add none, since remove empties pending.
std::size_t MockUsbfs::heldTransfers() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& node : nodes_) {
        std::lock_guard node_lock(node->mutex);
        n += node->pending.size();
    }
    return n;
}

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the effective, permitted and inheritable
// sets, so a node's mode bits apply even to root. Version 3 spreads the sets over two 32-bit
// words: capability 1 is bit 1 of data[0]. If capget fails nothing changes, and capset's result is
// not checked.
void dropFileOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        const unsigned bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    syscall(SYS_capset, &header, data);
}

}  // namespace testing_support
