// Box watching: the two timers taking turns, what the check and the re-read
// show for no box, two boxes, an older box, the latest box, a box in its
// boot-loader and a box on the kernel driver, the automatic update, and a box
// pulled out while it is followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "updater_fixture.h"

using namespace testing_support;

namespace {

class Watch : public UpdaterFixture {
protected:
    static std::string fwLabel() { return UpdateFW->lab_current_fw_version->Caption(); }
    static std::string blLabel() { return UpdateFW->lab_current_bl_version->Caption(); }
    static std::string status() { return UpdateFW->lab_process->Caption(); }
    static std::string notes() { return UpdateFW->lab_notes->Caption(); }
    static int countStatus(const std::string& text) {
        const auto lines = statusLines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
};

TEST_F(Watch, NoBoxKeepsCheckingAndAsksForOne) {
    createWindow(true);
    ASSERT_TRUE(UpdateFW->CnTimerDriverCheck->Enabled());

    bool count_timer_on = false;
    ASSERT_TRUE(cycles(UpdateFW->CnTimerDriverCheck, 2, [&] { count_timer_on |= UpdateFW->CnTimerBoxCount->Enabled(); }));

    EXPECT_EQ(status(), "Wait Pexavo Insertion");
    EXPECT_FALSE(count_timer_on);

    EXPECT_EQ(UpdateFW->lab_process->Font.Color(), vcl::clPurple);
    EXPECT_EQ(fwLabel(), "Current FW Version:   Check");
    EXPECT_EQ(blLabel(), "Current BL Version:   Check");
    EXPECT_EQ(notes(), "");
    EXPECT_EQ(UpdateFW->driver_state.load(), 0);
    EXPECT_FALSE(UpdateFW->btn_update_fw->Enabled());
}

TEST_F(Watch, TwoBoxesAskToPullOneOutUntilOneIsLeft) {
    plugBox(NewFirmware, NewBootLoader);
    auto second = plugBox(OldVersion, OldVersion);
    createWindow(true);

    ASSERT_TRUE(runUntil([] { return notes() == "Please Pull out 1 Pexavo"; }));
    EXPECT_EQ(status(), "2 Pexavo Attached");
    EXPECT_EQ(fwLabel(), "Current FW Version:   Check");

    second->unplug();
    // The box left is read and compared; the note goes.
    ASSERT_TRUE(runUntil([] { return status() == "Pexavo Version is Latest"; }));
    EXPECT_EQ(notes(), "");
    EXPECT_EQ(fwLabel(), "Current FW Version:  F1920512");
    EXPECT_FALSE(UpdateFW->CnTimerBoxCount->Enabled());
}

TEST_F(Watch, LatestBoxStaysOnTheBoxCheck) {
    plugBox(NewFirmware, NewBootLoader);
    createWindow(true);

    bool count_timer_on = false;
    ASSERT_TRUE(cycles(UpdateFW->CnTimerDriverCheck, 2, [&] { count_timer_on |= UpdateFW->CnTimerBoxCount->Enabled(); }));

    EXPECT_EQ(status(), "Pexavo Version is Latest");
    EXPECT_FALSE(count_timer_on);
    // Shown by the check (two blanks in the boot-loader label), never by a re-read.
    EXPECT_EQ(blLabel(), "Current BL Version:  F1930206");
    EXPECT_FALSE(UpdateFW->btn_update_fw->Enabled());
    EXPECT_EQ(countStatus("Update New Version"), 0);
}

TEST_F(Watch, OlderBoxIsOfferedTheUpdateAndReRead) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(true);

    ASSERT_TRUE(runUntil([] { return UpdateFW->btn_update_fw->Enabled(); }));
    EXPECT_EQ(status(), "Update New Version");
    EXPECT_EQ(fwLabel(), "Current FW Version:  01000001");
    EXPECT_EQ(blLabel(), "Current BL Version:  01000001");

    // The box-count timer follows: its re-read shows three blanks before the digits.
    box->clearLog();
    ASSERT_TRUE(runUntil([] { return blLabel() == "Current BL Version:   01000001"; }));
    EXPECT_TRUE(UpdateFW->btn_update_fw->Enabled());
    EXPECT_EQ(status(), "Update New Version");
    EXPECT_EQ(box->firmwareVersion(), OldVersion);  // nothing written without a click
    // The re-read told the box to start its firmware first: a block-protocol
    // command, which a box running its firmware refuses.
    const auto log = box->log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const sim::Transfer& t) { return t.setup[1] == 0x01; }));
}

TEST_F(Watch, AutomaticUpdateStartsFromTheBoxCountTimer) {
    auto box = plugBox(OldVersion, OldVersion);
    Settings settings;
    settings.auto_update = 1;
    createWindow(true, settings);

    ASSERT_TRUE(runUntil([] { return UpdateFW->UpdateRunning(); }));
    EXPECT_FALSE(UpdateFW->CnTimerDriverCheck->Enabled());
    EXPECT_FALSE(UpdateFW->CnTimerBoxCount->Enabled());
    ASSERT_TRUE(runUntil([] { return !UpdateFW->UpdateRunning(); }));

    EXPECT_EQ(box->firmwareVersion(), NewFirmware);
    EXPECT_EQ(box->bootLoaderVersion(), NewBootLoader);
    EXPECT_TRUE(platform::shownMessages().empty());  // no warning with automatic update
    // Watching goes on: the box-count timer (driver_state 0) and the box, now latest.
    ASSERT_TRUE(runUntil([] { return blLabel() == "Current BL Version:   F1930206"; }));
    EXPECT_FALSE(UpdateFW->btn_update_fw->Enabled());
}

TEST_F(Watch, PulledBoxIsCountedAsGoneAndTheCheckResumes) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(true);
    ASSERT_TRUE(runUntil([] { return UpdateFW->btn_update_fw->Enabled(); }));
    ASSERT_TRUE(runUntil([] { return UpdateFW->CnTimerBoxCount->Enabled(); }));

    box->unplug();
    ASSERT_TRUE(runUntil([] { return status() == "0 Pexavo Attached"; }));
    EXPECT_EQ(UpdateFW->driver_state.load(), 255);
    EXPECT_FALSE(UpdateFW->btn_update_fw->Enabled());
    EXPECT_EQ(notes(), "");
    EXPECT_EQ(fwLabel(), "Current FW Version:   Check");

    // The next box-count tick hands over to the box check.
    ASSERT_TRUE(runUntil([] { return status() == "Wait Pexavo Insertion"; }));
    EXPECT_EQ(UpdateFW->driver_state.load(), 0);
}

TEST_F(Watch, BoxInItsBootLoaderIsOfferedTheUpdateAndKeepsTheOffer) {
    sim::Box::Options options;
    options.firmwareVersion = std::nullopt;
    options.mode = sim::Mode::BootLoader;
    plugBox(options);
    createWindow(true);

    ASSERT_TRUE(runUntil([] { return UpdateFW->btn_update_fw->Enabled(); }));
    EXPECT_EQ(fwLabel(), MarkerCaption);
    EXPECT_EQ(blLabel(), "Current BL Version:  1E954100");
    EXPECT_EQ(status(), "Update New Version");

    // Two re-reads find it in its boot-loader again and change nothing.
    ASSERT_TRUE(runUntil([] { return UpdateFW->CnTimerBoxCount->Enabled(); }));
    ASSERT_TRUE(cycles(UpdateFW->CnTimerBoxCount, 2));
    EXPECT_EQ(fwLabel(), MarkerCaption);
    EXPECT_EQ(status(), "Update New Version");
    EXPECT_TRUE(UpdateFW->btn_update_fw->Enabled());
    EXPECT_EQ(countStatus("Get Error Version"), 0);
}

TEST_F(Watch, BoxOnTheKernelDriverIsOfferedWithoutACompare) {
    sim::Box::Options options;
    options.firmwareVersion = OldVersion;
    options.kernelDriverFirmware = true;
    options.kernelDriverBootLoader = true;
    plugBox(options);
    createWindow(true);
    EXPECT_EQ(UpdateFW->driver_state.load(), 1);
    EXPECT_TRUE(UpdateFW->CnTimerBoxCount->Enabled());

    ASSERT_TRUE(runUntil([] { return UpdateFW->btn_update_fw->Enabled(); }));
    EXPECT_EQ(status(), "Update New Version");
    EXPECT_EQ(fwLabel(), "Current FW Version:  01000001");
    EXPECT_EQ(blLabel(), "Current BL Version:   01000001");
}

TEST_F(Watch, ATickDuringAnUpdateStartsNoWorker) {
    plugBox(OldVersion, OldVersion);
    createWindow(false);
    // As the click leaves the window while its worker runs.
    UpdateFW->btn_update_fw->SetCaption(TUpdateFW::LoadingCaption);

    UpdateFW->CnTimerDriverCheck->SetEnabled(true);
    UpdateFW->CnTimerDriverCheckTimer(nullptr);
    UpdateFW->CnTimerBoxCount->SetEnabled(true);
    UpdateFW->CnTimerBoxCountTimer(nullptr);

    EXPECT_EQ(UpdateFW->live_workers.load(), 0);
    EXPECT_FALSE(UpdateFW->CnTimerDriverCheck->Enabled());
    EXPECT_FALSE(UpdateFW->CnTimerBoxCount->Enabled());
    UpdateFW->btn_update_fw->SetCaption(TUpdateFW::UpdateCaption);
}

}  // namespace
