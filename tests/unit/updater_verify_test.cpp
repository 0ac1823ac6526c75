// An automatic update whose box does not come to the versions the settings
// name (the settings name a version the image does not carry, an image cut at
// a line boundary, the two file names swapped) ends once with one failure
// dialog, and the window does not write the box again by itself until a file
// changes or the user clicks; a right pair still ends in success.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater_fixture.h"

using namespace testing_support;

namespace {

enum class Mistake { None, OtherVersionNamed, ImageCut, NamesSwapped };

struct VerifyCase {
    const char* name;
    bool kernel;  // an old box on the kernel driver; else one on WinUSB
    Mistake mistake;
    // A box that never leaves its boot-loader keeps the kernel road in its
    // attach wait for nearly five minutes of system time: such a case runs at
    // a smaller scale, which still leaves the box's restarts their room.
    double scale = 0.5;
};
void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

// The boot-loader's erase of the firmware section: one per firmware write.
constexpr wire::Operation EraseFlash{0x04, 0x01};

class Unmatched : public UpdaterFixture {
protected:
    void SetUp() override {
        leaveRoomForRestarts();
        UpdaterFixture::SetUp();
    }

    // The files with the case's mistake, and the window watching with
    // automatic update on.
    void start(Mistake mistake) {
        Settings settings;
        settings.auto_update = 1;
        if (mistake == Mistake::OtherVersionNamed) settings.firmware_version = "F1920600";
        if (mistake == Mistake::NamesSwapped) std::swap(settings.firmware_filename, settings.bootloader_filename);
        writeFiles(settings);
        if (mistake == Mistake::ImageCut) {
            // Without its last line, which holds the firmware's version, and
            // without the end-of-file record.
            std::string hex = sim::intelHex(firmware_image_);
            hex.erase(hex.rfind(":", hex.rfind(":") - 1));
            std::ofstream(folder_ + "/FW/fw.hex", std::ios::binary | std::ios::trunc) << hex;
        }
        platform::clearShownMessages();
        vcl::Application->CreateForm(UpdateFW);
        ASSERT_NE(UpdateFW, nullptr);
    }

    static int erases(const std::shared_ptr<sim::Box>& box) {
        int n = 0;
        for (const auto& c : blockCommands(box->log())) n += c.is(EraseFlash, wire::BootLoaderOps) ? 1 : 0;
        return n;
    }

    // Runs the window until it has run one update by itself and has then
    // watched for a minute of system time and at least `cycles` watch cycles.
    static bool updateThenWatch(int cycles) {
        if (!runUntil([] { return UpdateFW->UpdateRunning(); })) return false;
        if (!runUntil([] { return !UpdateFW->UpdateRunning(); })) return false;
        const auto minute = std::chrono::duration<double>(60.0 * platform::timeScale());
        const auto from = std::chrono::steady_clock::now();
        bool check_on = UpdateFW->CnTimerDriverCheck->Enabled();
        bool count_on = UpdateFW->CnTimerBoxCount->Enabled();
        int ended = 0;
        return runUntil(
            [&] {
                const bool check = UpdateFW->CnTimerDriverCheck->Enabled();
                const bool count = UpdateFW->CnTimerBoxCount->Enabled();
                ended += (check && !check_on) + (count && !count_on);
                check_on = check;
                count_on = count;
                return ended >= cycles && std::chrono::steady_clock::now() - from >= minute;
            },
            std::chrono::seconds(100));
    }

    static int shown(const std::string& text) {
        const auto lines = statusLines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
};

class Verify : public Unmatched, public ::testing::WithParamInterface<VerifyCase> {
protected:
    void SetUp() override {
        Unmatched::SetUp();
        leaveRoomForRestarts(GetParam().scale);
    }

    std::shared_ptr<sim::Box> plugOld() {
        return GetParam().kernel ? plugOldKernelBox() : plugBox(OldVersion, OldVersion);
    }
};

TEST_P(Verify, EndsOnceWithOneDialogAndOneWrite) {
    const VerifyCase& c = GetParam();
    auto box = plugOld();
    start(c.mistake);
    ASSERT_TRUE(updateThenWatch(4));
    stopWatching();

    EXPECT_EQ(erases(box), 1);
    const auto texts = dialogTexts();
    if (c.mistake == Mistake::None) {
        EXPECT_TRUE(texts.empty()) << texts.front();
        EXPECT_TRUE(inOrder(statusLines(), {"Update Firmware success", "Ready to Update", "Pexavo Version is Latest"}));
        EXPECT_EQ(box->firmwareVersion(), NewFirmware);
        return;
    }
    ASSERT_EQ(texts.size(), 1u);
    // What the box reports (one left with no firmware answers only in its
    // boot-loader) beside what the settings name.
    const std::string reported =
        box->mode() == sim::Mode::BootLoader ? "boot-loader" : FormatVersionText(box->firmwareVersion().data());
    EXPECT_NE(texts[0].find(reported), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(UpdateFW->new_firmware_version), std::string::npos) << texts[0];
    EXPECT_FALSE(statusShown("Update Firmware success"));
    // No success of the update; the watcher's "Init Box Driver Success" only
    // tells that the kernel driver reaches a box, as it does one left in its
    // kernel-driver boot-loader.
    const auto lines = statusLines();
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Success") != std::string::npos && line != "Init Box Driver Success";
    }));
    if (box->onKernelDriver()) {
        // The attach wait ends as it always has, and its dialog goes on to
        // say why (the WinUSB driver is missing: the box never came there).
        EXPECT_TRUE(inOrder(lines, {"Wait for Firmware  Attach", "Wait for Firmware Attach timeout"}));
        EXPECT_EQ(texts[0].rfind("Please Init WinUSB Driver\r\n", 0), 0u) << texts[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Verify,
    ::testing::Values(VerifyCase{"WinUsbRightPair", false, Mistake::None},
                      VerifyCase{"WinUsbOtherVersionNamed", false, Mistake::OtherVersionNamed},
                      VerifyCase{"WinUsbImageCut", false, Mistake::ImageCut},
                      VerifyCase{"WinUsbNamesSwapped", false, Mistake::NamesSwapped},
                      VerifyCase{"KernelRightPair", true, Mistake::None},
                      VerifyCase{"KernelOtherVersionNamed", true, Mistake::OtherVersionNamed},
                      VerifyCase{"KernelImageCut", true, Mistake::ImageCut},
                      // The boot-loader image written as firmware: the box
                      // stays in its boot-loader on the kernel driver.
                      VerifyCase{"KernelNamesSwapped", true, Mistake::NamesSwapped, 0.2}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// What ends the hold: the user's click, and a changed image or settings file,
// which the window then reads again.
enum class Then { Click, ImageChanged, SettingsChanged };
class AfterUnmatched : public Unmatched, public ::testing::WithParamInterface<Then> {};

TEST_P(AfterUnmatched, TheUpdateRunsAgainOnlyForAClickOrAChangedFile) {
    // Only its firmware is older, so every update writes that alone.
    auto box = plugBox(OldVersion, NewBootLoader);
    start(Mistake::OtherVersionNamed);
    ASSERT_TRUE(runUntil([] { return UpdateFW->UpdateRunning(); }));
    ASSERT_TRUE(runUntil([] { return !UpdateFW->UpdateRunning(); }));
    // The offer stands again, held.
    ASSERT_TRUE(runUntil([] { return UpdateFW->btn_update_fw->Enabled(); }));
    ASSERT_EQ(erases(box), 1);
    ASSERT_EQ(dialogTexts().size(), 1u);
    const int latest_before = shown("Pexavo Version is Latest");

    switch (GetParam()) {
        case Then::Click:
            // Written again, and ended the same way.
            UpdateFW->btn_update_fw->Click();
            ASSERT_TRUE(UpdateFW->UpdateRunning());
            ASSERT_TRUE(runUntil([] { return !UpdateFW->UpdateRunning(); }));
            EXPECT_EQ(erases(box), 2);
            EXPECT_EQ(dialogTexts().size(), 2u);
            break;
        case Then::ImageChanged:
            // An image that carries the version named.
            std::ofstream(folder_ + "/FW/fw.hex", std::ios::binary | std::ios::trunc)
                << sim::intelHex(sim::makeFirmwareImage({0xF1, 0x92, 0x06, 0x00}));
            ASSERT_TRUE(runUntil([] { return statusShown("Update WinUSB Firmware to F1920600Success"); }));
            EXPECT_EQ(erases(box), 2);
            EXPECT_EQ(box->firmwareVersion(), (sim::Version{0xF1, 0x92, 0x06, 0x00}));
            EXPECT_EQ(dialogTexts().size(), 1u);
            break;
        case Then::SettingsChanged: {
            // Settings that name what the box now holds.
            Settings settings;
            settings.auto_update = 1;
            writeFiles(settings);
            ASSERT_TRUE(runUntil([&] { return shown("Pexavo Version is Latest") > latest_before; }));
            EXPECT_EQ(UpdateFW->lab_firmware_version->Caption(), "New FW Version:F1920512");
            EXPECT_EQ(erases(box), 1);
            EXPECT_EQ(dialogTexts().size(), 1u);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, AfterUnmatched, ::testing::Values(Then::Click, Then::ImageChanged, Then::SettingsChanged),
                         [](const auto& case_info) {
                             switch (case_info.param) {
                                 case Then::Click: return std::string("Click");
                                 case Then::ImageChanged: return std::string("ImageChanged");
                                 case Then::SettingsChanged: return std::string("SettingsChanged");
                             }
                             return std::string();
                         });

}  // namespace
