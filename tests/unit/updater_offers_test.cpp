// What the watchers offer as boxes come while they watch: an old box on the
// kernel driver plugged in while the box check runs, and a second box plugged
// in while the update is on offer.
#include <gtest/gtest.h>

#include <string>

#include "updater_fixture.h"

using namespace testing_support;

namespace {

class Offers : public UpdaterFixture {
protected:
    static bool offered() {
        return UpdateFW->btn_update_fw->Enabled() && UpdateFW->lab_process->Caption() == "Update New Version";
    }
};

// The most common case: the updater runs first, the box is plugged in later.
TEST_F(Offers, OldBoxPluggedInWhileTheBoxCheckRunsIsFoundAndOffered) {
    auto box = unpluggedOldKernelBox("6&u2&0&late");
    createWindow(true);
    ASSERT_EQ(UpdateFW->driver_state.load(), 0);
    ASSERT_TRUE(UpdateFW->CnTimerDriverCheck->Enabled());

    // A check worker runs: its timer is off until it ends.
    ASSERT_TRUE(runUntil([] { return !UpdateFW->CnTimerDriverCheck->Enabled() && UpdateFW->live_workers.load() > 0; }));
    box->plug();
    // Found by this check or the next; a few more cycles would only repeat the search.
    int checks = 0;
    bool was_on = false;
    ASSERT_TRUE(runUntil([&] {
        const bool on = UpdateFW->CnTimerDriverCheck->Enabled();
        if (on && !was_on) ++checks;
        was_on = on;
        return offered() || checks >= 4;
    }));

    EXPECT_TRUE(statusShown("Init Box Driver Success"));
    EXPECT_EQ(UpdateFW->driver_state.load(), 1);
    ASSERT_TRUE(offered());
    EXPECT_EQ(UpdateFW->lab_current_fw_version->Caption(), "Current FW Version:  01000001");
    EXPECT_EQ(UpdateFW->lab_current_bl_version->Caption(), "Current BL Version:   01000001");
}

// With the offer standing every box-count tick re-reads the box (or, with
// automatic update, starts the update): two boxes take the offer back until
// one is pulled out.
TEST_F(Offers, SecondBoxWhileTheOfferStandsDisablesTheButtonUntilItIsPulled) {
    plugBox(OldVersion, OldVersion);
    createWindow(true);
    ASSERT_TRUE(runUntil([] { return offered() && UpdateFW->CnTimerBoxCount->Enabled(); }));

    auto second = plugBox(NewFirmware, NewBootLoader);
    ASSERT_TRUE(runUntil([] { return UpdateFW->lab_process->Caption() == "2 Pexavo Attached"; }));
    EXPECT_FALSE(UpdateFW->btn_update_fw->Enabled());
    EXPECT_EQ(UpdateFW->lab_notes->Caption(), "Please Pull out 1 Pexavo");

    // Two more re-reads with both boxes: the button never comes back.
    bool enabled = false;
    ASSERT_TRUE(cycles(UpdateFW->CnTimerBoxCount, 2, [&] { enabled |= UpdateFW->btn_update_fw->Enabled(); }));
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(UpdateFW->UpdateRunning());

    // The next re-read offers the update again, and its end clears the note.
    second->unplug();
    EXPECT_TRUE(runUntil([] { return offered() && UpdateFW->lab_notes->Caption().empty(); }));
}

}  // namespace
