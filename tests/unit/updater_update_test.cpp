// The whole update of a simulated box, started by the update button: the
// WinUSB road (firmware through the boot-loader, boot-loader through the
// firmware), a box that answers only in its boot-loader, the kernel-driver
// road through pexavodrv, and the ends of a run that finds no or two boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "updater_fixture.h"

using namespace testing_support;

namespace {

bool onlyWarningsShown(const std::vector<std::string>& texts) {
    return std::all_of(texts.begin(), texts.end(),
                       [](const std::string& t) { return t.rfind("a. forbid to pull out pexavo in updating", 0) == 0; });
}

class Update : public UpdaterFixture {
protected:
    void SetUp() override {
        leaveRoomForRestarts();
        UpdaterFixture::SetUp();
    }
    // Every page of the new boot-loader image that holds something is in the flash.
    ::testing::AssertionResult bootLoaderWritten(const sim::Image& flash) {
        for (std::size_t a = 0x7000; a < 0x10000; a += 0x100) {
            const bool empty = std::all_of(bootloader_image_.begin() + static_cast<std::ptrdiff_t>(a),
                                           bootloader_image_.begin() + static_cast<std::ptrdiff_t>(a + 0x100),
                                           [](auto b) { return b == 0xFF; });
            if (!empty && !sameRange(flash, bootloader_image_, a, 0x100))
                return ::testing::AssertionFailure() << "page " << std::hex << a << " differs";
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(Update, OldBoxOnWinUsbGetsTheNewFirmwareAndBootLoader) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);

    ASSERT_TRUE(runUpdate());

    EXPECT_EQ(box->firmwareVersion(), NewFirmware);
    EXPECT_EQ(box->bootLoaderVersion(), NewBootLoader);
    EXPECT_EQ(box->mode(), sim::Mode::Firmware);
    const sim::Image flash = box->flash();
    EXPECT_TRUE(sameRange(flash, firmware_image_, 0, 0x8000));
    EXPECT_TRUE(bootLoaderWritten(flash));

    EXPECT_TRUE(inOrder(statusLines(), {"Init WinUsb Driver", "Update WinUSB Firmware to F1920512",
                                        "Update WinUSB Firmware to F1920512Success",
                                        "Check BootLoader and Firmware Version", "Download BootLoader To Device",
                                        "Device new  Firmware Version", "Update Firmware success", "Ready to Update"}));
    EXPECT_TRUE(onlyWarningsShown(dialogTexts()));
    EXPECT_EQ(UpdateFW->lab_current_fw_version->Caption(), "Current FW version:  F1920512");
    EXPECT_EQ(UpdateFW->lab_current_bl_version->Caption(), "Current BL version:  F1930206");
    EXPECT_EQ(UpdateFW->ProgressBar1->Position(), 100);
    EXPECT_EQ(UpdateFW->btn_update_fw->Caption(), "Update Firmware");
    EXPECT_FALSE(UpdateFW->btn_update_fw->Enabled());
}

struct RoadCase {
    const char* name;
    sim::Version firmware;
    sim::Version bootloader;
    bool firmware_written;
    bool bootloader_written;
    const char* last_status;  // before "Ready to Update"
};

class WinUsbRoad : public Update, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(WinUsbRoad, WritesWhatIsOlder) {
    const RoadCase& c = GetParam();
    auto box = plugBox(c.firmware, c.bootloader);
    createWindow(false);
    box->clearLog();

    ASSERT_TRUE(runUpdate());

    const auto log = box->log();
    EXPECT_EQ(!programmed(log, false).empty(), c.firmware_written);
    EXPECT_EQ(!programmed(log, true).empty(), c.bootloader_written);
    EXPECT_EQ(box->firmwareVersion(), c.firmware_written ? NewFirmware : c.firmware);
    EXPECT_EQ(box->bootLoaderVersion(), c.bootloader_written ? NewBootLoader : c.bootloader);
    const auto lines = statusLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.last_status);
    EXPECT_EQ(lines.back(), "Ready to Update");
    EXPECT_TRUE(onlyWarningsShown(dialogTexts()));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, WinUsbRoad,
    ::testing::Values(
        RoadCase{"Latest", NewFirmware, NewBootLoader, false, false, "Init WinUsb Driver"},
        RoadCase{"BootLoaderOlder", NewFirmware, {0xF1, 0x93, 0x02, 0x05}, false, true, "Update Firmware success"},
        RoadCase{"FirmwareOlder", {0xF1, 0x92, 0x05, 0x11}, NewBootLoader, true, false, "BootLoader is Latest"},
        // Higher at position 0, lower at position 1: older all the same.
        RoadCase{"FirmwareHigherFirstByte", {0xF2, 0x00, 0x00, 0x00}, NewBootLoader, true, false,
                 "BootLoader is Latest"},
        // Firmware lower at 0 stops the first scan; the boot-loader check scans afresh.
        RoadCase{"BootLoaderLowerLater", {0x01, 0x92, 0x05, 0x12}, {0xF1, 0x93, 0x01, 0x06}, true, true,
                 "Update Firmware success"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Update, UnusableConfiguredVersionsWriteNothing) {
    auto box = plugBox(OldVersion, OldVersion);
    Settings settings;
    settings.firmware_version = "F192051";  // 7 characters
    createWindow(false, settings);
    box->clearLog();

    ASSERT_TRUE(runUpdate());

    EXPECT_TRUE(programmed(box->log(), false).empty());
    EXPECT_TRUE(programmed(box->log(), true).empty());
    EXPECT_EQ(box->firmwareVersion(), OldVersion);
}

struct BootLoaderBoxCase {
    const char* name;
    bool marker_shown;
};

class BootLoaderBox : public Update, public ::testing::WithParamInterface<BootLoaderBoxCase> {};

TEST_P(BootLoaderBox, IsWrittenOnlyWhenTheWindowShowsTheMarker) {
    sim::Box::Options options;
    options.firmwareVersion = std::nullopt;  // no firmware: it stays in its boot-loader
    options.bootLoaderVersion = OldVersion;
    options.mode = sim::Mode::BootLoader;
    auto box = plugBox(options);
    createWindow(false);
    UpdateFW->lab_current_fw_version->SetCaption(GetParam().marker_shown ? MarkerCaption
                                                                         : "Current FW Version:   Check");
    box->clearLog();

    ASSERT_TRUE(runUpdate());

    const auto texts = dialogTexts();
    const bool failed_dialog =
        std::find(texts.begin(), texts.end(), "Box Get new version Info failed") != texts.end();
    if (GetParam().marker_shown) {
        EXPECT_FALSE(failed_dialog);
        EXPECT_EQ(box->mode(), sim::Mode::Firmware);
        EXPECT_EQ(box->firmwareVersion(), NewFirmware);
        EXPECT_EQ(box->bootLoaderVersion(), NewBootLoader);
        EXPECT_TRUE(statusShown("Update Firmware success"));
    } else {
        EXPECT_TRUE(failed_dialog);
        EXPECT_TRUE(programmed(box->log(), false).empty());
        EXPECT_EQ(box->mode(), sim::Mode::BootLoader);
    }
}

INSTANTIATE_TEST_SUITE_P(Marker, BootLoaderBox,
                         ::testing::Values(BootLoaderBoxCase{"MarkerShown", true},
                                           BootLoaderBoxCase{"OtherCaption", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Update, TwoBoxesEndWithTheCountDialog) {
    auto first = plugBox(OldVersion, OldVersion);
    auto second = plugBox(OldVersion, OldVersion);
    createWindow(false);

    ASSERT_TRUE(runUpdate());

    const auto texts = dialogTexts();
    ASSERT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.rfind("2 Pexavo on USB Interface Attached", 0) == 0; }),
              1);
    EXPECT_FALSE(statusShown("Init Box Kernel Driver"));
    EXPECT_EQ(first->restarts(), 0u);
    EXPECT_EQ(second->restarts(), 0u);
    EXPECT_EQ(first->firmwareVersion(), OldVersion);
}

TEST_F(Update, NoBoxAnywhereEndsOnTheKernelDriverCheck) {
    createWindow(false);

    ASSERT_TRUE(runUpdate());

    const auto texts = dialogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Make sure Only One Pexavo online"), texts.end());
    EXPECT_TRUE(inOrder(statusLines(), {"Init WinUsb Driver", "Init Box Kernel Driver",
                                        "Init Box Kernel Driver Failed", "Ready to Update"}));
}

TEST_F(Update, WithoutAFormTheWorkerTouchesNothing) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    box->clearLog();
    const auto lines_before = UpdateFW->OutputLines();

    bool finished = false;
    auto* worker = new UpdateFWThread(true, nullptr);
    worker->OnTerminate = [&finished](vcl::TObject*) { finished = true; };
    worker->Start();
    ASSERT_TRUE(runUntil([&] { return finished; }));

    EXPECT_TRUE(box->log().empty());
    EXPECT_EQ(UpdateFW->OutputLines(), lines_before);
}

TEST_F(Update, OldBoxOnTheKernelDriverIsWrittenThroughItAndComesBackOnWinUsb) {
    auto box = plugOldKernelBox();
    ASSERT_TRUE(box->onKernelDriver());
    createWindow(false);
    EXPECT_EQ(UpdateFW->driver_state.load(), 1);  // InitDevice reached it

    ASSERT_TRUE(runUpdate());

    EXPECT_FALSE(box->onKernelDriver());
    EXPECT_EQ(box->mode(), sim::Mode::Firmware);
    EXPECT_EQ(box->firmwareVersion(), NewFirmware);
    EXPECT_EQ(box->bootLoaderVersion(), NewBootLoader);
    EXPECT_TRUE(sameRange(box->flash(), firmware_image_, 0, 0x8000));
    EXPECT_TRUE(inOrder(statusLines(),
                        {"Init WinUsb Driver", "Init Box Kernel Driver", "Update Firmware To F1920512",
                         "Wait for Firmware  Attach", "Check BootLoader and Firmware Version",
                         "Download BootLoader To Device", "Update Firmware success", "Ready to Update"}));
    EXPECT_TRUE(onlyWarningsShown(dialogTexts()));
}

// A write through the kernel driver that was cut left the new firmware's
// lower blocks, which run on WinUSB, beside the old boot-loader of the
// kernel-driver kind. The update finds the box on WinUSB; the reset brings it
// up in that boot-loader, so the firmware goes through the kernel driver.
TEST_F(Update, CutFirmwareBesideAKernelDriverBootLoaderIsWrittenThroughTheKernelDriver) {
    sim::Image cut = firmware_image_;
    std::fill(cut.begin() + 0x2000, cut.end(), 0xFF);
    sim::Box::Options options;
    options.flash = sim::combineImages(cut, sim::makeBootLoaderImage(OldVersion, true));
    auto box = plugBox(options);
    ASSERT_FALSE(box->onKernelDriver());
    createWindow(false);

    ASSERT_TRUE(runUpdate());

    EXPECT_TRUE(box->flash() == sim::combineImages(firmware_image_, bootloader_image_));
    EXPECT_TRUE(inOrder(statusLines(),
                        {"Init WinUsb Driver", "Update WinUSB Firmware to F1920512", "Update Firmware To F1920512",
                         "Wait for Firmware  Attach", "Download BootLoader To Device", "Update Firmware success",
                         "Ready to Update"}));
    EXPECT_TRUE(onlyWarningsShown(dialogTexts()));
}

// A box written through the kernel driver that never comes back on WinUSB
// (its new firmware is again of the kernel-driver kind): after 200 polls the
// wait gives up, and the dialog tells whether the WinUSB driver is installed.
class ReattachTimeout : public Update, public ::testing::WithParamInterface<bool> {};

TEST_P(ReattachTimeout, EndsWithTheDialogThatFitsTheDriver) {
    const bool driver_installed = GetParam();
    if (driver_installed) platform::DeviceTree::instance().registerClassDevice(sim::WinUsbDriverSetupClass, "other");
    firmware_image_ = sim::makeFirmwareImage(NewFirmware, /*kernelDriver=*/true);
    auto box = plugOldKernelBox();
    createWindow(false);

    // The write before the wait runs at the fixture's scale, which leaves a
    // loaded machine room to take the restarting box up. The wait itself polls
    // 200 times, 1400 ms each while the kernel driver still sees the box, and
    // the box never comes on WinUSB however its polls fall: it runs at a much
    // smaller scale.
    UpdateFW->btn_update_fwClick(nullptr);
    ASSERT_TRUE(runUntil([] { return statusShown("Wait for Firmware  Attach"); }));
    platform::setTimeScale(0.005);
    ASSERT_TRUE(runUntilUpdateEnds());

    EXPECT_TRUE(box->onKernelDriver());
    EXPECT_TRUE(inOrder(statusLines(), {"Update Firmware To F1920512", "Wait for Firmware  Attach",
                                        "Wait for Firmware Attach timeout", "Ready to Update"}));
    EXPECT_FALSE(statusShown("Check BootLoader and Firmware Version"));
    const auto texts = dialogTexts();
    const std::string expected = driver_installed ? "Wait for Firmware Attach timeout" : "Please Init WinUSB Driver";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), expected), 1);
}

INSTANTIATE_TEST_SUITE_P(Driver, ReattachTimeout, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? std::string("Installed") : std::string("Missing");
                         });


// The ends of an update whose writes never verify: every read-back the box
// returns is corrupted, so each block or page fails all its 16 tries.
struct WriteFailureCase {
    const char* name;
    bool kernel_driver;       // the box runs code of the kernel-driver kind
    sim::Version firmware;    // the box's versions
    sim::Version bootloader;
    bool through_firmware;    // the failing writes are the boot-loader image's
    std::size_t tries;        // program commands of the failing range: attempts x 16
    const char* dialog;       // the one error dialog, or empty
    const char* last_status;  // before "Ready to Update"
    const char* not_shown;    // a later step that must not run
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class WriteFailure : public Update, public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(WriteFailure, EndsTheUpdateWhereTheWriteFailed) {
    const WriteFailureCase& c = GetParam();
    sim::Box::Options options;
    options.firmwareVersion = c.firmware;
    options.bootLoaderVersion = c.bootloader;
    options.kernelDriverFirmware = c.kernel_driver;
    options.kernelDriverBootLoader = c.kernel_driver;
    auto box = plugBox(options);
    createWindow(false);
    box->clearLog();
    // More than any run takes; a device-ID read takes one and keeps its 3 bytes.
    for (int i = 0; i < 100; ++i) box->injectFault(sim::Fault::corruptReadBack(16, 0x01));

    ASSERT_TRUE(runUpdate());

    const auto log = box->log();
    const auto starts = programmed(log, c.through_firmware);
    EXPECT_EQ(starts.size(), c.tries);
    EXPECT_TRUE(std::all_of(starts.begin(), starts.end(), [&](std::uint16_t s) { return s == starts.front(); }))
        << "a range after the failing one was written";
    EXPECT_TRUE(programmed(log, !c.through_firmware).empty());
    // After the last try the box hears only that try's read-back: no run
    // command, no version read.
    const auto last = std::find_if(log.rbegin(), log.rend(), [](const sim::Transfer& t) {
        const auto command = wire::decodeBlockCommand(t.setup, t.out);
        return command && command->isEither(wire::ProgramRange);
    });
    ASSERT_NE(last, log.rend());
    for (auto t = last.base(); t != log.end(); ++t) {
        const auto command = wire::decodeBlockCommand(t->setup, t->out);
        const bool select_or_read =
            command && (command->isEither(wire::SelectUnit) || command->isEither(wire::ReadRange));
        EXPECT_TRUE(wire::decodeSetup(t->setup).vendorIn(wire::Block) || select_or_read)
            << "request " << int(t->setup[1]) << ", " << t->out.size() << " bytes out";
    }

    const auto lines = statusLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.last_status);
    EXPECT_EQ(lines.back(), "Ready to Update");
    EXPECT_FALSE(statusShown(c.not_shown));
    std::vector<std::string> errors;
    for (const auto& t : dialogTexts())
        if (t.rfind("a. forbid to pull out pexavo in updating", 0) != 0) errors.push_back(t);
    EXPECT_EQ(errors, *c.dialog ? std::vector<std::string>{c.dialog} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WriteFailure,
    ::testing::Values(
        WriteFailureCase{"KernelDriverFirmwareThreeTimes", true, OldVersion, OldVersion, false, 3 * 16,
                         "Update Firmware try three times remain failed",
                         "Update Firmware try three times remain failed", "Wait for Firmware  Attach"},
        WriteFailureCase{"BootLoaderThreeTimes", false, NewFirmware, OldVersion, true, 3 * 16,
                         "Update BootLoader try three times remain failed", "Download BootLoader To Device",
                         "Device new  Firmware Version"},
        // One attempt only, told by its status and dialog.
        WriteFailureCase{"WinUsbFirmwareOnce", false, OldVersion, OldVersion, false, 16,
                         "Update WinUSB Firmware to F1920512 failed", "Update WinUSB Firmware to F1920512 failed",
                         "Check BootLoader and Firmware Version"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
