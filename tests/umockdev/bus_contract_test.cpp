// What every bus promises the device tree, run against the simulated bus and
// against the real one (usbfs over a mocked node): a box is enumerated under
// its path; an open while another holder has it fails busy; transfers carry
// the box's replies; a box pulled during a transfer fails it and leaves; a box
// that comes back under the same path is a new attachment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "mock_usbfs.h"
#include "pexavo/platform/devices.h"
#include "pexavo/sim/box.h"
#include "sim_protocol.h"
#include "wait.h"

using namespace sim_support;

namespace {

enum class Bus { Simulated, Usbfs };

class BusContract : public ::testing::TestWithParam<Bus> {
protected:
    void SetUp() override {
        mock_ = testing_support::MockUsbfs::create();
        if (GetParam() == Bus::Usbfs && !mock_->mocked()) GTEST_SKIP() << "not under umockdev-wrapper";
    }

    void TearDown() override {
        if (box_) box_->unplug();
        if (other_ >= 0) close(other_);
    }

    std::shared_ptr<sim::Box> plug() {
        sim::Box::Options options;
        options.instance = "BX00000001";
        if (GetParam() == Bus::Usbfs) options.socket = mock_;
        box_ = sim::Box::create(options);
        box_->plug();
        return box_;
    }

    // Another holder takes the box: another process on the simulated bus, another
    // opener that claimed interface 0 on the real one.
    void holdElsewhere(bool held) {
        if (GetParam() == Bus::Simulated) {
            box_->setHeldElsewhere(held);
            return;
        }
        unsigned interface0 = 0;
        if (held) {
            other_ = open(mock_->node().c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(other_, 0);
            ASSERT_EQ(ioctl(other_, USBDEVFS_CLAIMINTERFACE, &interface0), 0);
        } else {
            ASSERT_EQ(ioctl(other_, USBDEVFS_RELEASEINTERFACE, &interface0), 0);
            close(other_);
            other_ = -1;
        }
    }

    // The box interfaces an enumeration lists now.
    static std::vector<platform::InterfaceInfo> enumerate() {
        HDEVINFO set = SetupDiGetClassDevsA(&platform::BoxInterfaceGuid, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
        return platform::DeviceTree::instance().present(platform::BoxInterfaceGuid);
    }

    static bool versionsAnswer(platform::UsbDevice& device) {
        const auto reply = exchange(device, {0x00, 0x00}, 22);
        return reply.ok && reply.data.size() == 25 && reply.data[0] == 0x00 && reply.data[1] == 0x00;
    }

    std::shared_ptr<testing_support::MockUsbfs> mock_;
    std::shared_ptr<sim::Box> box_;
    int other_ = -1;
};

TEST_P(BusContract, BoxIsEnumeratedUnderItsPathWhilePlugged) {
    EXPECT_TRUE(enumerate().empty());
    auto box = plug();
    const auto present = enumerate();
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].path, sim::boxPath("BX00000001"));
    EXPECT_EQ(enumerate().at(0).attachment, present[0].attachment) << "a second pass keeps the attachment";
    box->unplug();
    EXPECT_TRUE(enumerate().empty());
}

TEST_P(BusContract, OpenWhileAnotherHolderHasTheBoxFailsBusy) {
    plug();
    const std::string path = enumerate().at(0).path;
    holdElsewhere(true);
    EXPECT_EQ(TreeHandle::open(path), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_EQ(platform::DeviceTree::instance().openFileHandles(), 0u);
    holdElsewhere(false);
    auto handle = TreeHandle::open(path);
    ASSERT_NE(handle, nullptr) << GetLastError();
    EXPECT_TRUE(versionsAnswer(*handle));
}

TEST_P(BusContract, TransfersCarryTheBoxsRepliesAndTheirCounts) {
    plug();
    auto handle = TreeHandle::open(enumerate().at(0).path);
    ASSERT_NE(handle, nullptr);
    const auto reply = exchange(*handle, {0x00, 0x00}, 22);
    ASSERT_TRUE(reply.ok);
    ASSERT_EQ(reply.moved, 25u);
    EXPECT_EQ(Bytes(reply.data.begin() + 17, reply.data.begin() + 21), (Bytes{0x01, 0x00, 0x00, 0x01}));
    // A command the box refuses comes back as its status, not as a failed transfer.
    const auto refused = exchange(*handle, {0x7E, 0x7E}, 0);
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.data, (Bytes{0x7E, 0x7E, sim::StatusUnknownCommand}));
}

TEST_P(BusContract, BoxPulledDuringATransferFailsItAndLeaves) {
    auto box = plug();
    const auto present = enumerate();
    auto handle = TreeHandle::open(present.at(0).path);
    ASSERT_NE(handle, nullptr);
    box->injectFault(sim::Fault::unplugDuringTransfer());
    std::uint32_t moved = 99;
    EXPECT_FALSE(sendOut(*handle, Framed, {0x00, 0x00}, &moved));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(enumerate().empty());
    EXPECT_FALSE(versionsAnswer(*handle));
}

TEST_P(BusContract, BoxBackUnderTheSamePathIsANewAttachment) {
    auto box = plug();
    const auto before = enumerate();
    auto stale = TreeHandle::open(before.at(0).path);
    ASSERT_NE(stale, nullptr);
    box->unplug();
    box->plug();
    // The real bus saw the box go and come back in one enumeration: it lists
    // the path absent once, so that no enumerator keeps the old attachment.
    auto after = enumerate();
    if (GetParam() == Bus::Usbfs) {
        EXPECT_TRUE(after.empty());
        after = enumerate();
    }
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].path, before[0].path);
    EXPECT_NE(after[0].attachment, before[0].attachment);
    EXPECT_FALSE(versionsAnswer(*stale));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    auto fresh = TreeHandle::open(after[0].path);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(versionsAnswer(*fresh));
}

INSTANTIATE_TEST_SUITE_P(Buses, BusContract, ::testing::Values(Bus::Simulated, Bus::Usbfs),
                         [](const ::testing::TestParamInfo<Bus>& param_info) {
                             return param_info.param == Bus::Simulated ? std::string("Simulated") : std::string("Usbfs");
                         });

}  // namespace
