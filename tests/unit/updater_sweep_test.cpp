// An update cut at each of its transfers in turn, on both roads: the box pulled
// out, a transfer that fails, a reply cut short. Then the updater goes on, with
// its window kept open (the box plugged back) or started afresh against the same
// flash. Neither the cut update nor the next one may tell the user that the box
// is done ("Update Firmware success", "BootLoader is Latest", "Pexavo Version is
// Latest") while its flash differs from the images; every update that ends
// shows its success or a failure dialog; and once the updater has gone on, the
// flash holds both images.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "updater_fixture.h"

using namespace testing_support;

namespace {

enum class Road { WinUsb, Kernel };
enum class Cut { Unplug, FailedTransfer, ShortReply };
enum class GoOn { WindowKeptOpen, FreshStart };

// Transfers of a clean update of a box on the older versions.
constexpr int WinUsbTransfers = 82;
constexpr int KernelTransfers = 76;

// The time scale of the cut updates (634 of them: smaller than the others'),
// and of the updates after the cut.
constexpr double CutScale = 0.1;
constexpr double GoingOnScale = 0.25;

// The texts by which the window tells that the box holds the images.
const std::vector<std::string> DoneTexts = {"Update Firmware success", "BootLoader is Latest",
                                            "Pexavo Version is Latest"};

const char* RoadName(Road road) { return road == Road::WinUsb ? "WinUsb" : "Kernel"; }
const char* CutName(Cut cut) {
    switch (cut) {
        case Cut::Unplug: return "Unplug";
        case Cut::FailedTransfer: return "FailedTransfer";
        case Cut::ShortReply: return "ShortReply";
    }
    return "";
}
const char* GoOnName(GoOn go_on) { return go_on == GoOn::WindowKeptOpen ? "WindowKeptOpen" : "FreshStart"; }

class Sweep : public UpdaterFixture {
protected:
    void SetUp() override {
        leaveRoomForRestarts(CutScale);
        UpdaterFixture::SetUp();
        settings_.auto_update = 1;  // the window starts the next update by itself
        expected_ = sim::combineImages(firmware_image_, bootloader_image_);
    }

    std::shared_ptr<sim::Box> plugOld(Road road) {
        return road == Road::WinUsb ? plugBox(OldVersion, OldVersion) : plugOldKernelBox();
    }

    // Everything the window wrote to lab_process from output line `mark` on.
    static std::vector<std::string> statusesSince(std::uint64_t mark) {
        const std::string prefix = "lab_process: \"";
        const auto output = UpdateFW->OutputSince(mark);
        EXPECT_TRUE(output) << "the window no longer keeps the lines of one update";
        std::vector<std::string> lines;
        for (const auto& line : output.value_or(std::vector<std::string>{}))
            if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size())
                lines.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
        return lines;
    }

    static std::string joined(const std::vector<std::string>& texts) {
        std::ostringstream out;
        for (const auto& t : texts) out << "\n    " << t;
        return out.str();
    }

    // The flash holds the images, or nothing the window showed claims it does.
    // The compare shows "Pexavo Version is Latest" before it finds a lower byte:
    // followed at once by "Update New Version", it claims nothing.
    ::testing::AssertionResult noFalseDone(const std::shared_ptr<sim::Box>& box, const std::vector<std::string>& shown,
                                           const char* when) {
        if (box->flash() == expected_) return ::testing::AssertionSuccess();
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const std::string& text = shown[i];
            if (std::find(DoneTexts.begin(), DoneTexts.end(), text) == DoneTexts.end()) continue;
            if (text == "Pexavo Version is Latest" && i + 1 < shown.size() && shown[i + 1] == "Update New Version")
                continue;
            return ::testing::AssertionFailure() << when << ": \"" << text
                                                     << "\" shown over a flash that differs from the images; statuses:"
                                                     << joined(shown) << "\n  dialogs:" << joined(dialogTexts());
        }
        return ::testing::AssertionSuccess();
    }

    // An update that ended told the user how: its success, or a dialog.
    static ::testing::AssertionResult toldItsEnd(const std::vector<std::string>& shown, const char* which) {
        const bool success = std::any_of(shown.begin(), shown.end(), [](const std::string& text) {
            return text == "Update Firmware success" || text == "BootLoader is Latest";
        });
        if (success || !platform::shownMessages().empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << which << " ended with neither its success nor a dialog; statuses:"
                                             << joined(shown);
    }

    // The window watches until it has run one whole update by itself or
    // shows the box as latest; false when neither comes.
    static bool watchUntilVerdict(bool& started) {
        started = false;
        const bool verdict = runUntil([&] {
            if (UpdateFW->UpdateRunning()) started = true;
            if (started) return !UpdateFW->UpdateRunning() && UpdateFW->update_worker.load() == nullptr;
            return UpdateFW->lab_process->Caption() == "Pexavo Version is Latest";
        }, std::chrono::seconds(60));
        stopAndDrain();
        return verdict;
    }

    static void stopAndDrain() {
        runUntil([] {
            UpdateFW->CnTimerDriverCheck->SetEnabled(false);
            UpdateFW->CnTimerBoxCount->SetEnabled(false);
            return UpdateFW->live_workers.load() == 0;
        });
    }

    struct CutOutcome {
        bool fired = false;
        bool in = false;               // transfer k was an IN
        std::uint16_t in_length = 0;   // its wLength
    };

    // One old box, a window, and an update whose transfer k takes the cut;
    // then the updater goes on as `go_on` says.
    CutOutcome run(Road road, int k, Cut cut, GoOn go_on, std::uint16_t in_length = 0) {
        CutOutcome outcome;
        platform::setTimeScale(CutScale);
        auto box = plugOld(road);
        createWindow(false, settings_);
        if (::testing::Test::HasFatalFailure()) return outcome;

        const std::uint64_t number = box->transfers() + static_cast<std::uint64_t>(k);
        std::size_t injected = 0;
        switch (cut) {
            case Cut::Unplug:
                box->injectFault(sim::Fault::unplugDuringTransfer().atTransfer(number));
                injected = 1;
                break;
            case Cut::FailedTransfer:
                // Whichever way the transfer goes, it fails and moves nothing.
                box->injectFault(sim::Fault::failOut().atTransfer(number));
                box->injectFault(sim::Fault::failIn().atTransfer(number));
                injected = 2;
                break;
            case Cut::ShortReply:
                box->injectFault(sim::Fault::shortIn(in_length / 2u).atTransfer(number));
                injected = 1;
                break;
        }
        std::uint64_t mark = UpdateFW->OutputLines();
        EXPECT_TRUE(runUpdate()) << "the cut update did not end";
        outcome.fired = box->pendingFaults() < injected;
        box->clearFaults();
        const auto log = box->log();
        const std::uint64_t first_logged = box->transfers() - log.size();
        if (number >= first_logged && number - first_logged < log.size()) {
            const auto& t = log[static_cast<std::size_t>(number - first_logged)];
            outcome.in = (t.setup[0] & 0x80) != 0;
            outcome.in_length = static_cast<std::uint16_t>(t.setup[6] | t.setup[7] << 8);
        }
        EXPECT_TRUE(noFalseDone(box, statusesSince(mark), "the cut update"));
        EXPECT_TRUE(toldItsEnd(statusesSince(mark), "the cut update"));
        platform::clearShownMessages();

        // The cut runs at the sweep's small scale; the updater goes on with
        // room for the box's restarts, so that only a fault of the updater,
        // not the machine's load, leaves the flash short of the images.
        platform::setTimeScale(GoingOnScale);
        if (go_on == GoOn::WindowKeptOpen) {
            mark = UpdateFW->OutputLines();
            UpdateFW->ArmWatchTimer();
            // Pulled out (unless the cut did that) and plugged back once the
            // window has seen it go, as a hand does.
            if (box->plugged()) box->unplug();
            EXPECT_TRUE(runUntil([] {
                const std::string status = UpdateFW->lab_process->Caption();
                return status == "0 Pexavo Attached" || status == "Wait Pexavo Insertion";
            }));
            box->plug();
        } else {
            const sim::Image flash = box->flash();
            delete UpdateFW;  // waits for its workers
            UpdateFW = nullptr;
            box->unplug();
            sim::Box::Options options;
            options.flash = flash;
            box = plugBox(options);
            createWindow(true, settings_);
            if (::testing::Test::HasFatalFailure()) return outcome;
            mark = 0;
        }
        bool updated = false;
        const bool verdict = watchUntilVerdict(updated);
        const auto shown = statusesSince(mark);
        EXPECT_TRUE(verdict) << "no update and no verdict after the cut; statuses:" << joined(shown);
        EXPECT_TRUE(noFalseDone(box, shown, "the next update"));
        if (updated) {
            EXPECT_TRUE(toldItsEnd(shown, "the next update"));
        }
        EXPECT_TRUE(box->flash() == expected_) << "the flash differs from the images after going on; statuses:"
                                               << joined(shown) << "\n  dialogs:" << joined(dialogTexts());

        // Leave no box and no window for the next run of this case.
        delete UpdateFW;
        UpdateFW = nullptr;
        for (auto& b : boxes_) b->unplug();
        boxes_.clear();
        return outcome;
    }

    Settings settings_;
    sim::Image expected_;
};

struct SweepCase {
    Road road;
    int k;
    Cut cut;  // Unplug or FailedTransfer; a failed IN is followed by a short one
    GoOn go_on;
};

void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << RoadName(c.road) << " k=" << c.k << ' ' << CutName(c.cut) << ' ' << GoOnName(c.go_on);
}

class CutAtEveryTransfer : public Sweep, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(CutAtEveryTransfer, TheNextUpdateRepairsTheFlash) {
    const SweepCase& c = GetParam();
    const CutOutcome first = run(c.road, c.k, c.cut, c.go_on);
    if (::testing::Test::HasFatalFailure()) return;
    // The last polls of a road vary with the machine's load.
    if (!first.fired) GTEST_SKIP() << "this update made fewer than " << c.k + 1 << " transfers";
    if (c.cut == Cut::FailedTransfer && first.in) {
        SCOPED_TRACE("short reply");
        run(c.road, c.k, Cut::ShortReply, c.go_on, first.in_length);
    }
}

std::vector<SweepCase> AllCases() {
    std::vector<SweepCase> cases;
    for (Road road : {Road::WinUsb, Road::Kernel}) {
        const int transfers = road == Road::WinUsb ? WinUsbTransfers : KernelTransfers;
        for (int k = 0; k < transfers; ++k)
            for (Cut cut : {Cut::Unplug, Cut::FailedTransfer})
                for (GoOn go_on : {GoOn::WindowKeptOpen, GoOn::FreshStart}) cases.push_back({road, k, cut, go_on});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, CutAtEveryTransfer, ::testing::ValuesIn(AllCases()), [](const auto& case_info) {
    const SweepCase& c = case_info.param;
    return std::string(RoadName(c.road)) + "_" + std::to_string(c.k) + "_" + CutName(c.cut) + "_" +
           GoOnName(c.go_on);
});

// The sweep covers every transfer only while a clean update makes exactly as
// many as it sweeps.
class CleanUpdate : public Sweep, public ::testing::WithParamInterface<Road> {};

TEST_P(CleanUpdate, MakesTheSweptTransfersAndWritesBothImages) {
    auto box = plugOld(GetParam());
    createWindow(false, settings_);
    const std::uint64_t before = box->transfers();
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(box->transfers() - before,
              static_cast<std::uint64_t>(GetParam() == Road::WinUsb ? WinUsbTransfers : KernelTransfers));
    EXPECT_TRUE(box->flash() == expected_);
    EXPECT_TRUE(statusShown("Update Firmware success"));
}

INSTANTIATE_TEST_SUITE_P(Roads, CleanUpdate, ::testing::Values(Road::WinUsb, Road::Kernel),
                         [](const auto& road_info) { return std::string(RoadName(road_info.param)); });

}  // namespace
