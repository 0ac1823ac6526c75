// Rows of the update's failure table that need a fault at one step: the
// worker's waits (read through the time layer) mark the step, and the fault
// goes in right before it. Also the kernel-driver box that comes back on
// WinUSB beside another box, another box that comes back from a restart in the
// place of the box being written, and where every dialog of an update stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "sleeps.h"
#include "updater_fixture.h"

using namespace testing_support;

namespace {

const char* const Warning = "a. forbid to pull out pexavo in updating";

class UpdateEnds : public UpdaterFixture {
protected:
    // The other box of a swap must also be listed within the waits after it.
    void SetUp() override {
        leaveRoomForRestarts();
        UpdaterFixture::SetUp();
    }
    void TearDown() override {
        platform::DeviceTree::instance().setEnumerationHook(nullptr);
        UpdaterFixture::TearDown();
    }

    // Every dialog of an update stands at the window's left + 30, top + 80.
    void placeWindow() {
        UpdateFW->Left = 100;
        UpdateFW->Top = 50;
    }
    static std::vector<std::string> errorDialogs() {
        std::vector<std::string> errors;
        for (const auto& m : platform::shownMessages()) {
            EXPECT_TRUE(m.placed && m.x == 130 && m.y == 130)
                << '"' << m.text << "\" at " << m.x << ", " << m.y << (m.placed ? "" : " (not placed)");
            if (m.text.rfind(Warning, 0) != 0) errors.push_back(m.text);
        }
        return errors;
    }

    // Runs `act` once on the update worker, right before its first wait of
    // `milliseconds` that follows a wait of `after` (0: any first one).
    void beforeWait(std::uint32_t milliseconds, std::uint32_t after, std::function<void()> act) {
        trace_.setAction([this, milliseconds, after, act = std::move(act)](const std::vector<std::uint32_t>& waits) {
            // The worker's first wait is the 2000 ms of its start.
            if (waits.front() != 2000 || waits.back() != milliseconds || fired_) return;
            if (after != 0 && std::find(waits.begin(), waits.end() - 1, after) == waits.end() - 1) return;
            fired_ = true;
            act();
        });
    }

    std::shared_ptr<sim::Box> unpluggedKernelBox() { return unpluggedOldKernelBox("6&u2&0&spare"); }

    SleepTrace trace_;
    std::atomic<bool> fired_{false};
};

enum class Fault { VersionReadFails, SecondKernelBoxPlugged };

struct EndCase {
    const char* name;
    bool kernel_box;  // an old box on the kernel driver; else a WinUSB box with an older boot-loader
    std::uint32_t at_wait, after_wait;
    Fault fault;
    std::vector<std::string> statuses;  // in this order, the last one right before "Ready to Update"
    const char* never;                  // a status that must not show
    std::vector<std::string> dialogs;   // the error dialogs, exactly
    bool firmware_written, bootloader_written;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class FailureRow : public UpdateEnds, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FailureRow, EndsOrGoesOnAsTheTableSays) {
    const EndCase& c = GetParam();
    auto box = c.kernel_box ? plugOldKernelBox() : plugBox(NewFirmware, OldVersion);
    auto spare = unpluggedKernelBox();
    createWindow(false);
    placeWindow();
    box->clearLog();
    beforeWait(c.at_wait, c.after_wait, [&] {
        if (c.fault == Fault::VersionReadFails)
            box->injectFault(sim::Fault::status(sim::StatusUnknownCommand));
        else
            spare->plug();
    });

    ASSERT_TRUE(runUpdate());

    ASSERT_TRUE(fired_) << "the update never made the wait";
    auto lines = statusLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Ready to Update");
    lines.pop_back();
    EXPECT_TRUE(inOrder(lines, c.statuses));
    EXPECT_EQ(lines.back(), c.statuses.back());
    EXPECT_FALSE(statusShown(c.never));
    EXPECT_EQ(errorDialogs(), c.dialogs);
    const auto log = box->log();
    EXPECT_EQ(!programmed(log, false).empty(), c.firmware_written);
    EXPECT_EQ(!programmed(log, true).empty(), c.bootloader_written);
    EXPECT_EQ(box->bootLoaderVersion(), c.bootloader_written ? NewBootLoader : OldVersion);
    EXPECT_TRUE(programmed(spare->log(), false).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailureRow,
    ::testing::Values(
        // The kernel-driver box's versions cannot be read (before them, 100 ms):
        // only the status tells, and the update goes on to its end.
        EndCase{"KernelBoxVersionReadFails", true, 100, 0, Fault::VersionReadFails,
                {"Init Box Kernel Driver", "Box Get Version Failed", "Update Firmware To F1920512",
                 "Wait for Firmware  Attach", "Download BootLoader To Device", "Update Firmware success"},
                "Init Box Kernel Driver Failed", {}, true, true},
        // A second kernel-driver box comes between the count and the recount.
        EndCase{"KernelRecountIsNotOne", true, 100, 0, Fault::SecondKernelBoxPlugged,
                {"Init Box Kernel Driver", "2 Pexavo attached"}, "Update Firmware To F1920512",
                {"2 Pexavo attached"}, false, false},
        // The boot-loader check's read (500 ms after its run command) fails.
        EndCase{"BootLoaderCheckReadFails", false, 500, 0, Fault::VersionReadFails,
                {"Init WinUsb Driver", "Check BootLoader and Firmware Version"}, "Download BootLoader To Device",
                {"Box Get new version Info failed"}, false, false},
        // The last read, after the boot-loader was written (its 300 ms follow
        // the pages' 200 ms), fails: never shown as a success.
        EndCase{"LastVersionReadFails", false, 300, 200, Fault::VersionReadFails,
                {"Download BootLoader To Device", "Device new  Firmware Version", "Device new  Firmware Version failed"},
                "Update Firmware success", {"Box Get new version Info failed", "Device new  Firmware Version failed"},
                false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A box written through the kernel driver comes back on WinUSB in the same
// pass as another box: the wait ends at the first poll that counts them, long
// before its 200 polls, and two boxes are no success.
TEST_F(UpdateEnds, KernelDriverBoxBackAsTwoWinUsbBoxesEndsTheWaitWithTheTimeout) {
    auto box = plugOldKernelBox();
    sim::Box::Options options;
    options.instance = "6&u2&0&other";
    options.firmwareVersion = NewFirmware;
    options.bootLoaderVersion = NewBootLoader;
    auto other = sim::Box::create(options);
    boxes_.push_back(other);
    createWindow(false);
    placeWindow();
    // Every enumeration asks first, so the pass that finds the box back finds the other too.
    std::atomic<bool> plugged{false};
    platform::DeviceTree::instance().setEnumerationHook([&] {
        if (!plugged && box->onBus() && !box->onKernelDriver()) {
            plugged = true;
            other->plug();
        }
    });

    ASSERT_TRUE(runUpdate());

    ASSERT_TRUE(plugged);
    EXPECT_TRUE(inOrder(statusLines(), {"Update Firmware To F1920512", "Wait for Firmware  Attach",
                                        "Wait for Firmware Attach timeout", "Ready to Update"}));
    EXPECT_FALSE(statusShown("Check BootLoader and Firmware Version"));
    // Both boxes have been on WinUSB, so the driver is there: the dialog repeats the status.
    EXPECT_EQ(errorDialogs(), std::vector<std::string>{"Wait for Firmware Attach timeout"});
    EXPECT_TRUE(programmed(other->log(), false).empty());
    EXPECT_TRUE(programmed(other->log(), true).empty());
    const auto waits = trace_.ofThreadStartingWith(2000);
    EXPECT_LT(std::count(waits.begin(), waits.end(), 100u), 200) << "the wait ran out its polls";
}

// The box leaves the bus at a restart of the update and another box, with
// another serial number and the old versions, comes back in its place: the
// update tells so and writes nothing into that box.
struct AnotherBoxCase {
    const char* name;
    bool kernel_road;  // an old box on the kernel driver; else an old WinUSB box
    std::uint32_t at_wait, after_wait;  // right before this wait the box is swapped
    bool in_boot_loader;                // the other box comes up in its boot-loader
    bool on_kernel_driver;              // ... one reached only through the kernel driver
    bool same_instance;                 // it sits where the first one did, told apart by its serial only
};
void PrintTo(const AnotherBoxCase& c, std::ostream* os) { *os << c.name; }

class AnotherBox : public UpdateEnds, public ::testing::WithParamInterface<AnotherBoxCase> {};

TEST_P(AnotherBox, AfterARestartEndsWithADialogAndWritesNothingIntoIt) {
    const AnotherBoxCase& c = GetParam();
    auto box = c.kernel_road ? plugOldKernelBox() : plugBox(OldVersion, OldVersion);
    sim::Box::Options options;
    options.instance = c.same_instance ? box->instance() : "6&u2&0&other";
    options.firmwareVersion = OldVersion;
    options.bootLoaderVersion = OldVersion;
    options.kernelDriverFirmware = options.kernelDriverBootLoader = c.on_kernel_driver;
    options.mode = c.in_boot_loader ? sim::Mode::BootLoader : sim::Mode::Firmware;
    options.mcuSerial[10] = 0x39;
    options.boxSerial[7] = 0x39;
    auto other = sim::Box::create(options);
    boxes_.push_back(other);
    const sim::Image other_flash = other->flash();
    createWindow(false);
    placeWindow();
    // The other box comes once the library has seen the first one go, as a
    // hand that swaps them is slower than the library's monitor.
    beforeWait(c.at_wait, c.after_wait, [&] {
        box->unplug();
        EXPECT_TRUE(waitUntil([] { return deviceCount() == 0; }));
        other->plug();
    });

    ASSERT_TRUE(runUpdate());

    ASSERT_TRUE(fired_) << "the update never made the wait";
    const auto lines = statusLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Another Pexavo attached in place of the updating one");
    EXPECT_EQ(errorDialogs(), std::vector<std::string>{"Another Pexavo attached in place of the updating one"});
    EXPECT_FALSE(statusShown("Update Firmware success"));
    EXPECT_TRUE(programmed(other->log(), false).empty());
    EXPECT_TRUE(programmed(other->log(), true).empty());
    EXPECT_TRUE(other->flash() == other_flash) << "the other box was erased or written";
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, AnotherBox,
    ::testing::Values(
        // The reset into the boot-loader (the wait after it follows the 50 ms
        // after the reset flag): found before anything is erased.
        AnotherBoxCase{"WinUsbReset", false, 2000, 50, true, false, false},
        AnotherBoxCase{"KernelDriverReset", true, 1000, 50, true, true, false},
        // The run command after the firmware (its 1000 ms follow 300 ms):
        // found before the boot-loader is written.
        AnotherBoxCase{"WinUsbRun", false, 1000, 300, false, false, false},
        AnotherBoxCase{"WinUsbRunSameInstance", false, 1000, 300, false, false, true},
        // The kick into the new firmware in the wait for the box on WinUSB.
        AnotherBoxCase{"KernelDriverReattach", true, 1000, 300, false, false, false},
        AnotherBoxCase{"KernelDriverReattachSameInstance", true, 1000, 300, false, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
