// An image file that is missing or broken while the window offers the update
// by itself: its dialog comes once, and again only when the file has changed;
// nothing is written until both images load, and the update runs once they do.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater_fixture.h"

using namespace testing_support;

namespace {

constexpr const char* EndOnly = ":00000001FF\r\n";
constexpr const char* BadSum = ":0100000041BC\r\n:00000001FF\r\n";

struct ReloadCase {
    const char* name;
    bool firmware;  // which file fails: the firmware's, else the boot-loader's
    bool missing;   // missing at the start, else broken
};
void PrintTo(const ReloadCase& c, std::ostream* out) { *out << c.name; }

class Reload : public UpdaterFixture, public ::testing::WithParamInterface<ReloadCase> {
protected:
    std::string path() const { return folder_ + (GetParam().firmware ? "/FW/fw.hex" : "/FW/bl.hex"); }
    std::string missingText() const { return "Make sure Exist\r\n" + path(); }
    std::string brokenText() const {
        return GetParam().firmware ? "Open Firmware file failed" : "Open bootloader file failed";
    }
    static int shown(const std::string& text) {
        const auto texts = dialogTexts();
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }
    // Runs the window until it has offered the update `n` more times.
    static bool offers(int n) {
        const auto count = [] {
            const auto lines = statusLines();
            return static_cast<int>(std::count(lines.begin(), lines.end(), "Update New Version"));
        };
        const int until = count() + n;
        return runUntil([&] { return count() >= until; });
    }
};

TEST_P(Reload, ShowsTheDialogOncePerStateOfTheFile) {
    const ReloadCase& c = GetParam();
    auto box = plugBox(OldVersion, OldVersion);
    Settings settings;
    settings.auto_update = 1;
    writeFiles(settings);
    if (c.missing)
        std::filesystem::remove(path());
    else
        std::ofstream(path(), std::ios::binary) << EndOnly;
    platform::clearShownMessages();
    vcl::Application->CreateForm(UpdateFW);
    const std::string first = c.missing ? missingText() : brokenText();

    // Every automatic offer tries the images again; the unchanged file tells nothing new.
    ASSERT_TRUE(offers(4));
    EXPECT_EQ(shown(first), 1);
    EXPECT_EQ(dialogTexts().size(), 1u);
    EXPECT_TRUE(programmed(box->log(), false).empty());
    EXPECT_TRUE(programmed(box->log(), true).empty());

    // Changed but still broken: told once more.
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << BadSum;
    ASSERT_TRUE(offers(4));
    EXPECT_EQ(shown(brokenText()), c.missing ? 1 : 2);
    EXPECT_EQ(dialogTexts().size(), 2u);
    EXPECT_EQ(box->firmwareVersion(), OldVersion);

    // The user's own click on the offer is told again, the file unchanged.
    ASSERT_TRUE(runUntil([] { return UpdateFW->btn_update_fw->Enabled(); }));
    UpdateFW->btn_update_fw->Click();
    EXPECT_EQ(dialogTexts().size(), 3u);
    EXPECT_EQ(dialogTexts().back(), brokenText());
    EXPECT_FALSE(UpdateFW->UpdateRunning());

    // A good file: the next offer loads it and the update runs, with room for
    // the box's restarts.
    leaveRoomForRestarts();
    std::ofstream(path(), std::ios::binary | std::ios::trunc)
        << sim::intelHex(c.firmware ? firmware_image_ : bootloader_image_);
    ASSERT_TRUE(runUntil([] { return statusShown("Update Firmware success"); }));
    EXPECT_EQ(box->firmwareVersion(), NewFirmware);
    EXPECT_EQ(box->bootLoaderVersion(), NewBootLoader);
    EXPECT_EQ(dialogTexts().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Files, Reload,
                         ::testing::Values(ReloadCase{"FirmwareMissing", true, true},
                                           ReloadCase{"FirmwareBroken", true, false},
                                           ReloadCase{"BootLoaderMissing", false, true},
                                           ReloadCase{"BootLoaderBroken", false, false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
