// A simulated box behind a mocked usbfs node, reached through the real bus:
// libusb's discovery, the node opened read-write, interface 0 claimed, libusb's
// transfers. Discovery, the versions, the updater's whole update, a box pulled
// during a transfer, a box plugged again (within one pass too), a node out of
// reach, a second opener, a box counted under its driver while it is away, and
// a libusb context of the host's own beside the bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>

#include "Comm.h"
#include "mock_usbfs.h"
#include "passes.h"
#include "updater_fixture.h"

using namespace testing_support;

namespace {

// Lists the paths of the box interfaces present now. The SetupDi set is only checked for failure
// and then freed at once; the paths themselves come from the device tree's list of present
// interfaces for the same GUID, so a failed query gives an empty list.
std::vector<std::string> boxPaths() {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&platform::BoxInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SetupDiDestroyDeviceInfoList(set);
    for (const auto& info : platform::DeviceTree::instance().present(platform::BoxInterfaceGuid))
        paths.push_back(info.path);
    return paths;
}

class UsbfsBox : public UpdaterFixture {
protected:
    // The mock is made before the fixture's own setup, and the skip returns from SetUp before that
    // setup runs when the process is not under umockdev-wrapper.
    void SetUp() override {
        mock_ = MockUsbfs::create();
        if (!mock_->mocked()) GTEST_SKIP() << "not under umockdev-wrapper";
        UpdaterFixture::SetUp();
    }

    // The fixture is torn down first, and only then are the boxes held by this test released.
    void TearDown() override {
        UpdaterFixture::TearDown();
        boxes_.clear();
    }

    // Routes the box through the mocked usbfs socket, so it appears on the bus at the port last
    // given to setPort. It is kept in boxes_ so that it lives until TearDown.
    std::shared_ptr<sim::Box> plugMocked(sim::Box::Options options = {}) {
        options.socket = mock_;
        auto box = sim::Box::create(options);
        box->plug();
        boxes_.push_back(box);
        return box;
    }

    std::shared_ptr<MockUsbfs> mock_;
};

TEST_F(UsbfsBox, IsFoundUnderItsSerialNumberOrItsPortPathAndAnswers) {
    struct Case {
        std::optional<std::string> serial;
        const char* instance;
    };
    // The instance part of the path is the serial number when there is one, and the port path
    // otherwise. A serial holding '#', the character that separates the fields of the path, also
    // falls back to the port path.
    const Case cases[] = {{"BX00000001", "BX00000001"}, {std::nullopt, "1-1"}, {"bad#serial", "1-1"}};
    for (const Case& c : cases) {
        mock_->setPort({"1-1", c.serial});
        auto box = plugMocked();
        EXPECT_EQ(boxPaths(), std::vector<std::string>{"\\\\?\\usb#vid_04d8&pid_ed1e#" + std::string(c.instance) +
                                                       "#{423980e8-e1c8-407c-8d5e-aaa9bff390e3}"});
        // Each case unplugs its box before the next one, so every case can reuse port 1-1.
        box->unplug();
        EXPECT_TRUE(boxPaths().empty());
    }
    // Across all three cases, only the usbfs bus was started.
    EXPECT_EQ(platform::startedUsbBuses(), std::vector<std::string>{"usbfs"});
}

TEST_F(UsbfsBox, VersionsAreReadThroughTheLibrary) {
    sim::Box::Options options;
    options.firmwareVersion = sim::Version{0x01, 0x02, 0x03, 0x04};
    options.bootLoaderVersion = sim::Version{0x05, 0x06, 0x07, 0x08};
    plugMocked(options);
    ASSERT_EQ(WUInitDevice(), 0);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    std::array<std::uint8_t, 3> id{};
    std::array<std::uint8_t, 11> sn{};
    std::array<std::uint8_t, 4> fw{}, bl{};
    ASSERT_EQ(WUGeneral_GetVersion(id.data(), sn.data(), fw.data(), bl.data(), 1), 0);
    EXPECT_EQ(fw, (std::array<std::uint8_t, 4>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(bl, (std::array<std::uint8_t, 4>{0x05, 0x06, 0x07, 0x08}));
    EXPECT_EQ(id, (std::array<std::uint8_t, 3>{0x1E, 0x95, 0x41}));
}

TEST_F(UsbfsBox, WholeUpdateRunsOverTheRealBus) {
    // Reset into the boot-loader, re-enumeration, the writes, the run command
    // and the next re-enumeration: each time a new device number on the bus.
    // A box comes back through the test bed, libusb's hot-plug and its open,
    // slower than on the simulated bus: the wait after a reset must cover it.
    platform::setTimeScale(0.25);
    sim::Box::Options options;
    options.firmwareVersion = OldVersion;
    options.bootLoaderVersion = OldVersion;
    options.instance = "6&u2&0&1";
    auto box = plugMocked(options);
    // Kept to show that the box came back under another device number, and so another node, after
    // the update.
    const std::string first = mock_->node();
    createWindow(false);

    ASSERT_TRUE(runUpdate());

    EXPECT_EQ(box->firmwareVersion(), NewFirmware);
    EXPECT_EQ(box->bootLoaderVersion(), NewBootLoader);
    EXPECT_EQ(box->mode(), sim::Mode::Firmware);
    // The first 0x8000 bytes of the box's flash must equal the firmware image.
    EXPECT_TRUE(sameRange(box->flash(), firmware_image_, 0, 0x8000));
    EXPECT_GE(box->restarts(), 2u);
    EXPECT_NE(mock_->node(), first);
    EXPECT_TRUE(statusShown("Update Firmware success"));
    EXPECT_EQ(UpdateFW->lab_current_fw_version->Caption(), "Current FW version:  F1920512");
    EXPECT_EQ(UpdateFW->lab_current_bl_version->Caption(), "Current BL version:  F1930206");
}

TEST_F(UsbfsBox, BoxPulledDuringATransferFailsTheCallAndLeavesTheList) {
    plugMocked();
    ASSERT_EQ(WUInitDevice(), 0);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    // From now on, control transfers wait in the mock instead of being answered, so the call below
    // is caught in the middle of a transfer.
    mock_->holdTransfers(true);
    // Runs on its own thread because it blocks until the held transfer ends. fw is filled with
    // 0xEE so that any write to it on failure shows.
    auto call = std::async(std::launch::async, [] {
        std::array<std::uint8_t, 3> id{};
        std::array<std::uint8_t, 11> sn{};
        std::array<std::uint8_t, 4> fw{}, bl{};
        fw.fill(0xEE);
        const std::int32_t result = WUGeneral_GetVersion(id.data(), sn.data(), fw.data(), bl.data(), 1);
        return std::make_pair(result, fw);
    });
    // The box is pulled only once the call's transfer is actually waiting in the mock.
    ASSERT_TRUE(waitUntil([&] { return mock_->heldTransfers() == 1; }));
    boxes_[0]->unplug();
    // Pulling the box must end the held transfer; the 20 seconds only stop the test from hanging
    // when it does not.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the transfer hangs";
    const auto [result, fw] = call.get();
    EXPECT_NE(result, 0);
    EXPECT_EQ(fw, (std::array<std::uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE})) << "written on a failure";
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    // Once the box has left the list, every handle the monitor opened on it must also be closed.
    EXPECT_TRUE(waitUntil([] { return platform::DeviceTree::instance().openFileHandles() == 0; }));
}

TEST_F(UsbfsBox, BoxPluggedAgainIsANewDeviceUnderTheSamePath) {
    auto box = plugMocked();
    ASSERT_EQ(WUInitDevice(), 0);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    const std::string first = mock_->node();
    const auto paths = boxPaths();
    box->unplug();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    box->plug();
    // Device numbers on bus 1 start at 2 and are never reused: the first plug took 001/002 and
    // this plug takes 001/003. The node is set as soon as plug returns, before the monitor has
    // seen it.
    EXPECT_EQ(mock_->node(), "/dev/bus/usb/001/003");
    EXPECT_NE(mock_->node(), first);
    // The path comes from the serial number and not from the device number, so it stays the same
    // across the new attachment.
    EXPECT_EQ(boxPaths(), paths);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    std::array<std::uint8_t, 3> id{};
    std::array<std::uint8_t, 11> sn{};
    std::array<std::uint8_t, 4> fw{}, bl{};
    EXPECT_EQ(WUGeneral_GetVersion(id.data(), sn.data(), fw.data(), bl.data(), 1), 0);
}

TEST_F(UsbfsBox, NodeOutOfReachIsNotListedAndCountsAsWithoutDriver) {
    // Without this, root could open a node whatever its mode bits, and mode 0 would not deny
    // anything.
    dropFileOverride();
    plugMocked();
    mock_->setNodeMode(0);
    const std::string path = boxPaths().at(0);
    // The node cannot be reached, so opening the path fails with access denied and the box counts
    // as having no driver.
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CountClassDevices(platform::WinUsbDriverSetupClass, DIGCF_PROFILE), 0);
    ASSERT_EQ(WUInitDevice(), 0);
    // The monitor must have tried the node and closed whatever it opened before the count is read,
    // or a count of 0 would prove nothing.
    ASSERT_TRUE(waitUntil([] { return platform::DeviceTree::instance().openFileHandles() == 0; }));
    EXPECT_EQ(deviceCount(), 0);

    // Making the node reachable again brings back both the driver count and the listing, with no
    // replug needed.
    mock_->setNodeMode(0666);
    EXPECT_EQ(CountClassDevices(platform::WinUsbDriverSetupClass, DIGCF_PROFILE), 1);
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 1; }));
}

TEST_F(UsbfsBox, BoxAnotherOpenerClaimedIsBusyAndNotListed) {
    plugMocked();
    // A second opener outside the library, which claims interface 0 on the node by a raw usbfs
    // ioctl.
    const int other = open(mock_->node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    unsigned interface0 = 0;
    ASSERT_EQ(ioctl(other, USBDEVFS_CLAIMINTERFACE, &interface0), 0);
    const std::string path = boxPaths().at(0);
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // A claimed interface makes the open fail with busy rather than with access denied.
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    // Busy is not out of reach: the driver counts as there.
    EXPECT_EQ(CountClassDevices(platform::WinUsbDriverSetupClass, DIGCF_PROFILE), 1);
    ASSERT_EQ(WUInitDevice(), 0);
    ASSERT_TRUE(waitUntil([] { return platform::DeviceTree::instance().openFileHandles() == 0; }));
    EXPECT_EQ(deviceCount(), 0);

    // Releasing the claim is enough for the monitor to list the box on a later pass.
    ASSERT_EQ(ioctl(other, USBDEVFS_RELEASEINTERFACE, &interface0), 0);
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    close(other);
}

// Counted by the callbacks on the monitor's thread and read by the test's thread, hence atomic.
std::atomic<int> arrivals{0};
std::atomic<int> removals{0};
void WINAPI onArrival(std::uint32_t) { ++arrivals; }
void WINAPI onRemoval(std::uint32_t) { ++removals; }

// True when a version query to device 1 succeeds; the bytes it reads are not checked.
bool versionsAnswer() {
    std::array<std::uint8_t, 3> id{};
    std::array<std::uint8_t, 11> sn{};
    std::array<std::uint8_t, 4> fw{}, bl{};
    return WUGeneral_GetVersion(id.data(), sn.data(), fw.data(), bl.data(), 1) == 0;
}

TEST_F(UsbfsBox, ReEnumerationWithinOnePassIsARemovalAndAnArrival) {
    auto box = plugMocked();
    ASSERT_EQ(WUInitDeviceFN(onArrival, onRemoval), 0);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    ASSERT_EQ(arrivals.load(), 1);
    const std::string first = mock_->node();
    // Pulled and back under a new device number after the bus has looked and
    // before the next pass: no pass misses the box on the bus itself.
    PassWatcher passes;
    // The unplug and the new plug both run at the next pass, so the box is absent only between two
    // looks of the bus.
    passes.atNextPass([&] {
        box->unplug();
        box->plug();
    });
    ASSERT_TRUE(waitUntil([] { return arrivals.load() == 2; }));
    EXPECT_NE(mock_->node(), first);
    // The swap counts as exactly one removal and one arrival, and the list still holds one box.
    EXPECT_EQ(removals.load(), 1);
    EXPECT_EQ(deviceCount(), 1);
    EXPECT_TRUE(versionsAnswer()) << "the old attachment's handle is kept";
    // Exactly one file handle stays open after the swap.
    EXPECT_EQ(platform::DeviceTree::instance().openFileHandles(), 1u);
}

TEST_F(UsbfsBox, ReachedBoxCountsUnderItsDriverWhileAway) {
    dropFileOverride();
    mock_->setPort({"1-1", "BX00000001"});
    // While its node can still be reached, this box counts under the driver.
    auto reached = plugMocked();
    EXPECT_EQ(CountClassDevices(platform::WinUsbDriverSetupClass, DIGCF_PROFILE), 1);
    mock_->setPort({"1-2", "BX00000002"});
    auto never = plugMocked();
    mock_->setNodeMode(0);  // neither node is in this user's reach now
    // The count stays at 1 when both nodes are out of reach: the box that was reached once still
    // counts, and the one never reached adds nothing.
    EXPECT_EQ(CountClassDevices(platform::WinUsbDriverSetupClass, DIGCF_PROFILE), 1);
    reached->unplug();
    never->unplug();
    EXPECT_TRUE(boxPaths().empty());
    // The count stays at 1 even with no box present at all.
    EXPECT_EQ(CountClassDevices(platform::WinUsbDriverSetupClass, DIGCF_PROFILE), 1);
}

// A client of libusb in the same process, for its own devices.
struct OwnContext {
    // A libusb context of its own, separate from the one the library's bus uses.
    libusb_context* context = nullptr;
    OwnContext() { EXPECT_EQ(libusb_init(&context), 0); }
    ~OwnContext() {
        if (context != nullptr) libusb_exit(context);
    }
    // Counts the listed devices that carry the box's vendor and product IDs, the ones its path
    // shows. A negative n is an error with no list to free; freeing with 1 also drops the
    // reference on each device.
    int boxes() const {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context, &list);
        int found = 0;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == 0x04D8 &&
                descriptor.idProduct == 0xED1E)
                ++found;
        }
        if (n >= 0) libusb_free_device_list(list, 1);
        return found;
    }
};

// Returning 0 keeps the hot-plug callback registered for later events.
int LIBUSB_CALL countArrival(libusb_context*, libusb_device*, libusb_hotplug_event, void* arrived) {
    ++*static_cast<int*>(arrived);
    return 0;
}

TEST_F(UsbfsBox, HostsOwnLibusbContextFindsEveryBoxAndItsArrivals) {
    mock_->setPort({"1-1", "BX00000001"});
    plugMocked();
    ASSERT_EQ(boxPaths().size(), 1u);  // the bus runs
    mock_->setPort({"1-2", "BX00000002"});
    plugMocked();
    OwnContext own;
    ASSERT_NE(own.context, nullptr);
    EXPECT_EQ(own.boxes(), 2);

    int arrived = 0;
    // The flags are 0, not LIBUSB_HOTPLUG_ENUMERATE, so the two boxes already present are not
    // reported; only the third plug can count as an arrival.
    ASSERT_EQ(libusb_hotplug_register_callback(own.context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, 0x04D8, 0xED1E,
                                               LIBUSB_HOTPLUG_MATCH_ANY, countArrival, &arrived, nullptr),
              LIBUSB_SUCCESS);
    mock_->setPort({"1-3", "BX00000003"});
    plugMocked();
    // The host's context only sees arrivals while its events are handled, so each poll handles
    // them for up to 10 ms before it checks.
    EXPECT_TRUE(waitUntil([&] {
        timeval none{0, 10000};
        libusb_handle_events_timeout_completed(own.context, &none, nullptr);
        return arrived == 1;
    }));
    EXPECT_EQ(own.boxes(), 3);
    // The library's bus also lists all three boxes beside the host's own context.
    EXPECT_EQ(boxPaths().size(), 3u);
}

}  // namespace
