// A simulated box behind a mocked usbfs node, reached through the real bus:
// the sysfs scan, the node opened read-write, interface 0 claimed, libusb's
// transfers. Discovery, the versions, the updater's whole update, a box pulled
// during a transfer, a box plugged again, a node out of reach, a second opener.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>

#include "Comm.h"
#include "mock_usbfs.h"
#include "updater_fixture.h"

using namespace testing_support;

namespace {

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
    void SetUp() override {
        mock_ = MockUsbfs::create();
        if (!mock_->mocked()) GTEST_SKIP() << "not under umockdev-wrapper";
        UpdaterFixture::SetUp();
    }

    void TearDown() override {
        UpdaterFixture::TearDown();
        boxes_.clear();
        platform::stopUsbBuses();
    }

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
    const Case cases[] = {{"BX00000001", "BX00000001"}, {std::nullopt, "1-1"}, {"bad#serial", "1-1"}};
    for (const Case& c : cases) {
        mock_->setPort({"1-1", c.serial});
        auto box = plugMocked();
        EXPECT_EQ(boxPaths(), std::vector<std::string>{"\\\\?\\usb#vid_04d8&pid_ed1e#" + std::string(c.instance) +
                                                       "#{423980e8-e1c8-407c-8d5e-aaa9bff390e3}"});
        box->unplug();
        EXPECT_TRUE(boxPaths().empty());
    }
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

}  // namespace
