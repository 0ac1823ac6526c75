// Box watching: the two timers taking turns, what the check and the re-read
// show for no box, two boxes, an older box, the latest box, a box in its
// boot-loader and a box on the kernel driver, the automatic update, and a box
// pulled out while it is followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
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
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const sim::Transfer& t) { return wire::decodeSetup(t.setup).request == wire::Block; }));
}

TEST_F(Watch, AutomaticUpdateStartsFromTheBoxCountTimer) {
    leaveRoomForRestarts();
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
    plugOldKernelBox();
    createWindow(true);
    EXPECT_EQ(UpdateFW->driver_state.load(), 1);
    EXPECT_TRUE(UpdateFW->CnTimerBoxCount->Enabled());

    ASSERT_TRUE(runUntil([] { return UpdateFW->btn_update_fw->Enabled(); }));
    EXPECT_EQ(status(), "Update New Version");
    EXPECT_EQ(fwLabel(), "Current FW Version:  01000001");
    EXPECT_EQ(blLabel(), "Current BL Version:   01000001");
}

// The update button clicked while a re-read runs: the re-read ends beside the
// update and shows the versions, yet the button stays off; the box-count timer
// its completion handler arms ticks once and starts nothing; only the update's
// completion handler arms a timer again.
TEST_F(Watch, ClickDuringAReReadLeavesTheWatchingToTheUpdatesEnd) {
    leaveRoomForRestarts();
    plugBox(OldVersion, OldVersion);
    createWindow(true);
    ASSERT_TRUE(runUntil([] { return UpdateFW->btn_update_fw->Enabled(); }));
    // The box-count tick has switched its timer off and started the re-read.
    bool count_timer_seen = false;
    ASSERT_TRUE(runUntil([&] {
        count_timer_seen |= UpdateFW->CnTimerBoxCount->Enabled();
        return count_timer_seen && !UpdateFW->CnTimerBoxCount->Enabled() && UpdateFW->live_workers.load() == 1;
    }));
    ASSERT_EQ(blLabel(), "Current BL Version:  01000001");  // still the check's

    UpdateFW->btn_update_fw->Click();
    ASSERT_TRUE(UpdateFW->UpdateRunning());

    bool reread_shown = false, button_enabled = false, check_timer_on = false;
    int count_timer_armed = 0, count_timer_ticks = 0;
    bool was_on = false, reread_gone = false, worker_started = false;
    ASSERT_TRUE(runUntil([&] {
        if (!UpdateFW->UpdateRunning()) return true;
        reread_shown |= blLabel() == "Current BL Version:   01000001";
        button_enabled |= UpdateFW->btn_update_fw->Enabled();
        check_timer_on |= UpdateFW->CnTimerDriverCheck->Enabled();
        const bool on = UpdateFW->CnTimerBoxCount->Enabled();
        if (on && !was_on) ++count_timer_armed;
        if (!on && was_on) ++count_timer_ticks;
        was_on = on;
        // Once the re-read is gone only the update's worker lives, also after the tick.
        const int workers = UpdateFW->live_workers.load();
        reread_gone |= count_timer_armed > 0 && workers == 1;
        worker_started |= reread_gone && count_timer_ticks > 0 && workers > 1;
        return false;
    }));

    EXPECT_TRUE(reread_shown);
    EXPECT_FALSE(button_enabled);
    EXPECT_EQ(count_timer_armed, 1);  // by the re-read's completion handler
    EXPECT_EQ(count_timer_ticks, 1);  // its tick came while the update ran
    EXPECT_TRUE(reread_gone);
    EXPECT_FALSE(worker_started);     // and started no worker
    EXPECT_FALSE(check_timer_on);
    // The update's completion handler: the box-count timer again (driver_state 0), the button still off.
    EXPECT_TRUE(UpdateFW->CnTimerBoxCount->Enabled());
    EXPECT_FALSE(UpdateFW->CnTimerDriverCheck->Enabled());
    EXPECT_FALSE(UpdateFW->btn_update_fw->Enabled());
    EXPECT_EQ(status(), "Ready to Update");
}

// A re-read whose version read fails on a box running its firmware (so its
// device ID is no boot-loader's): only the status tells; the labels the check
// showed and the offer stay.
struct ReadFault {
    const char* name;
    sim::Fault fault;
};
void PrintTo(const ReadFault& f, std::ostream* os) { *os << f.name; }

class FailedReRead : public Watch, public ::testing::WithParamInterface<ReadFault> {};

TEST_P(FailedReRead, ShowsGetErrorVersionAndKeepsTheLabels) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(true);
    ASSERT_TRUE(runUntil([] { return UpdateFW->btn_update_fw->Enabled(); }));
    // The check has read the versions; the next framed reply is the re-read's.
    box->injectFault(GetParam().fault);

    ASSERT_TRUE(runUntil([] { return status() == "Get Error Version" && UpdateFW->CnTimerBoxCount->Enabled(); }));
    EXPECT_EQ(box->pendingFaults(), 0u);
    EXPECT_EQ(fwLabel(), "Current FW Version:  01000001");
    EXPECT_EQ(blLabel(), "Current BL Version:  01000001");  // two blanks: the check's, not a re-read's
    EXPECT_TRUE(UpdateFW->btn_update_fw->Enabled());

    // The next re-read reads the box again.
    ASSERT_TRUE(runUntil([] { return blLabel() == "Current BL Version:   01000001"; }));
    EXPECT_EQ(status(), "Update New Version");
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedReRead,
                         ::testing::Values(ReadFault{"Status", sim::Fault::status(sim::StatusUnknownCommand)},
                                           ReadFault{"FailIn", sim::Fault::failIn()}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A configured firmware version of 7 characters: the check shows the box's
// versions but compares nothing, so it ends as with no box to watch.
TEST_F(Watch, UnusableConfiguredVersionShowsTheBoxButOffersNothing) {
    plugBox(OldVersion, OldVersion);
    Settings settings;
    settings.firmware_version = "F192051";
    createWindow(true, settings);

    bool count_timer_on = false, button_enabled = false;
    ASSERT_TRUE(cycles(UpdateFW->CnTimerDriverCheck, 2, [&] {
        count_timer_on |= UpdateFW->CnTimerBoxCount->Enabled();
        button_enabled |= UpdateFW->btn_update_fw->Enabled();
    }));

    EXPECT_EQ(fwLabel(), "Current FW Version:  01000001");
    EXPECT_EQ(blLabel(), "Current BL Version:  01000001");
    EXPECT_EQ(status(), "Wait Pexavo Insertion");
    EXPECT_FALSE(count_timer_on);
    EXPECT_FALSE(button_enabled);
    EXPECT_EQ(countStatus("Update New Version"), 0);
    EXPECT_EQ(countStatus("Pexavo Version is Latest"), 0);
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
