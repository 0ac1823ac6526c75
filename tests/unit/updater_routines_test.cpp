// The routines beside the window that the update worker calls: the box
// counts on both libraries with their dialogs, and the two version displays.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "QxUpdateFW.h"
#include "pexavo/forms.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/sim/box.h"
#include "pexavowin.h"
#include "wait.h"

namespace {

// The text both count routines show when two boxes are attached; the Two case below expects it as
// the single dialog on each road, and its tabs and line break are compared exactly.
const std::string TwoBoxes =
    "2 Pexavo on USB Interface Attached\r\n\t\t\tMake sure Only One Pexavo online ";

// Each test gets a fresh window with no settings file and a cleared message record, so dialogs()
// sees only what the routine under test showed; boxes_ keeps every plugged box so TearDown can
// unplug them all.
class Routines : public ::testing::Test {
protected:
    void SetUp() override {
        SetProgramPath("/nonexistent/TrelixUpDateFW");  // no settings: the window stays idle
        vcl::Application->CreateForm(UpdateFW);
        form = UpdateFW;
        form->Left = 100;
        form->Top = 50;
        // Cleared after the window is created, so anything shown while the form was built is not
        // counted as a routine's dialog.
        platform::clearShownMessages();
    }
    void TearDown() override {
        delete UpdateFW;
        UpdateFW = nullptr;
        for (auto& box : boxes_) box->unplug();
        // The library lets go of the boxes it opened once its monitor sees them gone.
        EXPECT_TRUE(testing_support::waitUntil([] {
            std::int32_t n = 0;
            WUGetDeviceCount(&n);
            return n == 0;
        }));
        // An empty path puts the program path back, so the next test does not inherit the
        // nonexistent one.
        SetProgramPath("");
    }

    // Plugs boxes and waits until the library (WinUSB) or the bus (kernel) has them.
    void plug(int count, bool kernel) {
        for (int i = 0; i < count; ++i) {
            sim::Box::Options options;
            // Each box gets an instance numbered from the boxes already held: the first plugged
            // box ends in 1, the second in 2, so two boxes never share one.
            options.instance = "6&1a2b3c4d&0&" + std::to_string(boxes_.size() + 1);
            options.firmwareVersion = sim::Version{0xF1, 0x92, 0x05, 0x00};
            options.bootLoaderVersion = {0xF1, 0x93, 0x02, 0x00};
            options.kernelDriverFirmware = kernel;
            boxes_.push_back(sim::Box::create(options));
            boxes_.back()->plug();
            // The box must be on the bus before the count routines run, or a count could miss it.
            ASSERT_TRUE(boxes_.back()->waitOnBus());
        }
        // Only WinUSB boxes are also awaited through the library count; kernel boxes are counted
        // by the bus alone, so waitOnBus is all they get.
        if (!kernel) {
            const std::int32_t expected = count;
            ASSERT_TRUE(testing_support::waitUntil([&] {
                std::int32_t n = 0;
                WUGetDeviceCount(&n);
                return n == expected;
            }));
        }
    }

    // Besides collecting the texts, every shown message must be an Error dialog placed at (130,
    // 130), with the window fixed at Left 100 and Top 50 in SetUp.
    static std::vector<std::string> dialogs() {
        std::vector<std::string> texts;
        for (const auto& message : platform::shownMessages()) {
            EXPECT_EQ(message.caption, "Error");
            EXPECT_TRUE(message.placed);
            EXPECT_EQ(message.x, 130);
            EXPECT_EQ(message.y, 130);
            texts.push_back(message.text);
        }
        return texts;
    }

    TUpdateFW* form = nullptr;
    std::vector<std::shared_ptr<sim::Box>> boxes_;
};

// Expected outcome of one box count on each road; an empty dialog string means no dialog may
// appear.
struct CountCase {
    const char* name;
    int boxes;
    std::int32_t winusb_result;
    const char* winusb_dialog;
    std::int32_t kernel_result;
    const char* kernel_dialog;
};
// gtest prints a failing case by its name instead of raw bytes.
void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class Counts : public Routines, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Counts, WinUsbCount) {
    plug(GetParam().boxes, false);
    EXPECT_EQ(CheckWinUsbBoxCount(form), GetParam().winusb_result);
    // The index is set to 1 only when exactly one box is found; with none or two it is 0.
    EXPECT_EQ(form->winusb_device_index, GetParam().boxes == 1 ? 1 : 0);
    const std::string expected = GetParam().winusb_dialog;
    EXPECT_EQ(dialogs(), expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
}

TEST_P(Counts, KernelCount) {
    plug(GetParam().boxes, true);
    EXPECT_EQ(CheckKernelBoxCount(form), GetParam().kernel_result);
    EXPECT_EQ(form->kernel_device_index, GetParam().boxes == 1 ? 1 : 0);
    const std::string expected = GetParam().kernel_dialog;
    EXPECT_EQ(dialogs(), expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
}

// None gives WinUSB 0 with no dialog but kernel 3 with a dialog; One gives 1 and 0 with no dialog;
// Two gives -1 and 2, each showing TwoBoxes.
INSTANTIATE_TEST_SUITE_P(Boxes, Counts,
                         ::testing::Values(CountCase{"None", 0, 0, "", 3, "Make sure Only One Pexavo online"},
                                           CountCase{"One", 1, 1, "", 0, ""},
                                           CountCase{"Two", 2, -1, TwoBoxes.c_str(), 2, TwoBoxes.c_str()}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The WinUSB captions use a lower-case "version", and the box's firmware bytes F1 92 05 00 appear
// as "F1920500" after two blanks.
TEST_F(Routines, WinUsbVersionsUseTheLowerCaseCaptions) {
    plug(1, false);
    form->winusb_device_index = 1;
    EXPECT_EQ(ShowWinUsbBoxVersions(form), 0);
    EXPECT_EQ(form->last_result, 0);
    EXPECT_EQ(form->lab_current_fw_version->Caption(), "Current FW version:  F1920500");
    EXPECT_EQ(form->lab_current_bl_version->Caption(), "Current BL version:  F1930200");
    EXPECT_TRUE(dialogs().empty());
}

// With no box the read fails: the routine returns 2, shows one dialog, and leaves the preset
// caption untouched.
TEST_F(Routines, WinUsbVersionsThatCannotBeReadShowTheDialog) {
    form->winusb_device_index = 1;  // no box
    form->lab_current_fw_version->SetCaption("Current FW Version:  1E954100");
    EXPECT_EQ(ShowWinUsbBoxVersions(form), 2);
    EXPECT_NE(form->last_result, 0);
    EXPECT_EQ(form->lab_current_fw_version->Caption(), "Current FW Version:  1E954100");
    EXPECT_EQ(dialogs(), std::vector<std::string>{"Box Get new version Info failed"});
}

TEST_F(Routines, KernelVersionsUseTheUpperCaseCaptions) {
    plug(1, true);
    form->kernel_device_index = 1;
    EXPECT_EQ(ShowKernelBoxVersions(form), 0);
    EXPECT_EQ(form->lab_current_fw_version->Caption(), "Current FW Version:  F1920500");
    EXPECT_EQ(form->lab_current_bl_version->Caption(), "Current BL Version:  F1930200");
}

// A failed kernel read returns 2 like the WinUSB one but shows no dialog, and the caption stays as
// the window left it (empty).
TEST_F(Routines, KernelVersionsThatCannotBeReadChangeNothing) {
    form->kernel_device_index = 1;  // no box
    EXPECT_EQ(ShowKernelBoxVersions(form), 2);
    EXPECT_NE(form->last_result, 0);
    EXPECT_EQ(form->lab_current_fw_version->Caption(), "");
    EXPECT_TRUE(dialogs().empty());
}

// With a null window each routine returns its own fixed value (-1, 4, 2, 2) and shows no message.
TEST_F(Routines, WithoutAWindowNothingIsCalled) {
    EXPECT_EQ(CheckWinUsbBoxCount(nullptr), -1);
    EXPECT_EQ(CheckKernelBoxCount(nullptr), 4);
    EXPECT_EQ(ShowKernelBoxVersions(nullptr), 2);
    EXPECT_EQ(ShowWinUsbBoxVersions(nullptr), 2);
    EXPECT_TRUE(platform::shownMessages().empty());
}

}  // namespace
