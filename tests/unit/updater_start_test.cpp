// The window's start: settings file, captions, images, the Windows line, the
// first timer, and the start and end of an update on the user-interface thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "CheckBoxThread.h"
#include "QxUpdateFW.h"
#include "pexavo/forms.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/sim/box.h"
#include "pexavo/sim/flash.h"

namespace {

namespace fs = std::filesystem;

// The warning the cases below pair with 6.0, 6.1, 5.1 and a failed version query; the tab runs and
// line breaks must match exactly.
const std::string LongWarning =
    "a. forbid to pull out pexavo in updating\r\n"
    "\t\t\t\t\t\t\t\tb. Current operating system version does not belong to Windows 10\r\n"
    "\t\t\t\t\t\t\t\t   1.Update FW may have an error timeout\r\n"
    "\t\t\t\t\t\t\t\t   2.try install winusb driver manually\r\n"
    "\t\t\t\t\t\t\t\t   and Try again after installing the driver";
// Only the first line of LongWarning, expected for 6.2, 6.3, 10.0 and 5.2.
const std::string ShortWarning = "a. forbid to pull out pexavo in updating\r\n";

// A scratch folder that stands for the program's folder: the settings file
// and the FW folder go there.
class Start : public ::testing::Test {
protected:
    // The folder name carries the process id and the test name, so concurrent runs and successive
    // tests never share a settings file or images.
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("updater_start_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_ / "FW");
        // The program path points into the scratch folder, so the window looks for its settings
        // file and FW folder there.
        setProgram("TrelixUpDateFW");
        platform::clearShownMessages();
    }

    void TearDown() override {
        delete UpdateFW;  // waits for every worker of the window
        UpdateFW = nullptr;
        SetProgramPath("");
        // Removes the settings and images this test wrote; the window was deleted first, so none
        // of its workers can still be reading them.
        fs::remove_all(folder_);
    }

    void setProgram(const std::string& name) { SetProgramPath((folder_ / name).string()); }
    // Ends in a slash, so an expected path is this plus a file name, for example the FW folder
    // followed by F1920512.
    std::string fwFolder() const { return (folder_ / "FW").string() + "/"; }

    void writeFile(const fs::path& path, const std::string& contents) {
        std::ofstream(path, std::ios::binary) << contents;
    }
    void writeSettings(const std::string& contents, const std::string& name = "TrelixUpDateFW.ini") {
        writeFile(folder_ / name, contents);
    }
    // Both image files under their default names, from the simulator's images.
    void writeImages(const std::string& firmware_name = "F1920512", const std::string& bootloader_name = "F1920512") {
        writeFile(folder_ / "FW" / firmware_name, sim::intelHex(firmwareSource()));
        // With equal names, as in the defaults, only the firmware image is written, and the
        // bootloader path then reads that same file.
        if (bootloader_name != firmware_name)
            writeFile(folder_ / "FW" / bootloader_name, sim::intelHex(bootloaderSource()));
    }
    // Versions F1920512 and F1930206 match the default new versions that
    // EmptySectionGivesTheDefaults expects.
    static sim::Image firmwareSource() { return sim::makeFirmwareImage({0xF1, 0x92, 0x05, 0x12}); }
    static sim::Image bootloaderSource() { return sim::makeBootLoaderImage({0xF1, 0x93, 0x02, 0x06}); }

    TUpdateFW* create() {
        vcl::Application->CreateForm(UpdateFW);
        return UpdateFW;
    }

    static std::vector<std::string> dialogs() {
        std::vector<std::string> texts;
        for (const auto& message : platform::shownMessages()) texts.push_back(message.text);
        return texts;
    }

    // Runs the message loop until the window's workers have ended.
    static bool runUntilWorkersEnd(TUpdateFW* form) {
        // Bounded at 60 seconds; false means a worker was still counted live when time ran out.
        return vcl::Application->RunUntil([form] { return form->live_workers.load() == 0; }, std::chrono::seconds(60));
    }

    fs::path folder_;
};

TEST_F(Start, SettingsMissingLeavesTheWindowIdle) {
    // Under another program name the status still names TrelixUpDateFW.ini,
    // and a TrelixUpDateFW.ini beside it is not the one it reads.
    setProgram("Renamed");
    // Written under the default name, which the renamed program does not read, so the window
    // behaves as if no settings file exists.
    writeSettings("[VortanUpdateTool]\r\nbox_auto_update=1\r\n");
    TUpdateFW* form = create();
    EXPECT_EQ(form->lab_process->Caption(), "Configuring TrelixUpDateFW.ini is missing");
    // With no settings nothing is armed: both timers stay off and the button stays disabled.
    EXPECT_FALSE(form->CnTimerDriverCheck->Enabled());
    EXPECT_FALSE(form->CnTimerBoxCount->Enabled());
    EXPECT_FALSE(form->btn_update_fw->Enabled());
    EXPECT_EQ(form->btn_update_fw->Caption(), "Update Firmware");
    EXPECT_EQ(form->Caption(), "Pexavo Update Firmware");
    EXPECT_EQ(form->lab_firmware_version->Caption(), "");
    EXPECT_EQ(form->lab_bootloader_version->Caption(), "");
    EXPECT_EQ(form->lab_sysinfo->Caption(), "");
    EXPECT_EQ(form->auto_update, 0);
    EXPECT_TRUE(form->firmware_path.empty());
    EXPECT_TRUE(dialogs().empty());
}

// The settings file name follows the program name, and software_version is added to the caption
// after a blank.
TEST_F(Start, RenamedProgramReadsItsOwnSettings) {
    setProgram("Renamed");
    writeSettings("[VortanUpdateTool]\r\nsoftware_version=V9\r\n", "Renamed.ini");
    TUpdateFW* form = create();
    EXPECT_EQ(form->Caption(), "Pexavo Update Firmware V9");
}

// Pins the window's design values, including both timers at 2000 ms and both image buffers sized
// to ImageSize.
TEST_F(Start, DesignOfTheWindow) {
    TUpdateFW* form = create();
    EXPECT_EQ(form->ClientWidth, 552);
    EXPECT_EQ(form->ClientHeight, 293);
    EXPECT_EQ(form->BorderStyle, vcl::TBorderStyle::bsSingle);
    EXPECT_EQ(form->Position, vcl::TPosition::poScreenCenter);
    EXPECT_EQ(form->ProgressBar1->Top, 230);
    EXPECT_EQ(form->ProgressBar1->Width, 552);
    EXPECT_EQ(form->ProgressBar1->Height, 63);
    EXPECT_EQ(form->ProgressBar1->Position(), 0);
    EXPECT_EQ(form->ProgressBar1->Max, 100);
    EXPECT_EQ(form->btn_update_fw->Width, 177);
    EXPECT_EQ(form->btn_update_fw->Height, 113);
    EXPECT_EQ(form->btn_update_fw->Font.Height, 20);
    EXPECT_EQ(form->lab_process->Font.Height, 24);
    EXPECT_EQ(form->lab_sysinfo->Font.Height, 12);
    EXPECT_EQ(form->lab_notes->Font.Color(), vcl::clRed);
    EXPECT_EQ(form->lab_current_bl_version->Top, 8);
    EXPECT_EQ(form->lab_current_fw_version->Top, 33);
    EXPECT_EQ(form->lab_bootloader_version->Top, 58);
    EXPECT_EQ(form->lab_firmware_version->Top, 83);
    EXPECT_EQ(form->CnTimerDriverCheck->Interval, 2000u);
    EXPECT_EQ(form->CnTimerBoxCount->Interval, 2000u);
    EXPECT_EQ(form->firmware_image.size(), ImageSize);
    EXPECT_EQ(form->bootloader_image.size(), ImageSize);
}

// An empty section gives every default: caption version V1.1.1, both versions, and both paths
// naming F1920512 in the FW folder.
TEST_F(Start, EmptySectionGivesTheDefaults) {
    writeSettings("[VortanUpdateTool]\r\n");
    TUpdateFW* form = create();
    EXPECT_EQ(form->Caption(), "Pexavo Update Firmware V1.1.1");
    EXPECT_EQ(form->lab_bootloader_version->Caption(), "New BL Version:F1930206");
    EXPECT_EQ(form->lab_firmware_version->Caption(), "New FW Version:F1920512");
    EXPECT_EQ(form->new_bootloader_version, "F1930206");
    EXPECT_EQ(form->new_firmware_version, "F1920512");
    EXPECT_EQ(form->firmware_path, fwFolder() + "F1920512");
    EXPECT_EQ(form->bootloader_path, fwFolder() + "F1920512");
    EXPECT_EQ(form->auto_update, 0);
    // No image file: the loader's dialog, and the start goes on.
    EXPECT_EQ(dialogs(), std::vector<std::string>{"Make sure Exist\r\n" + fwFolder() + "F1920512"});
    EXPECT_FALSE(form->firmware_loaded);
    EXPECT_FALSE(form->btn_update_fw->Enabled());
    // Exactly one of the two timers is armed; which one depends on whether a kernel box is found,
    // as the two timer tests below show.
    EXPECT_EQ(form->CnTimerDriverCheck->Enabled() + form->CnTimerBoxCount->Enabled(), 1);
}

// The section and key names match regardless of case, blanks around a key or the equals sign are
// dropped, and a value keeps its case (f1920513 stays lower case).
TEST_F(Start, ValuesAreReadAsWritten) {
    writeSettings(
        "[vortanupdatetool]\r\n"
        "software_version=V2.0.3\r\n"
        "box_bootloader_version=F1930207\r\n"
        "BOX_FIRMWARE_VERSION = f1920513\r\n"
        "box_firmware_filename=fw.hex\r\n"
        "box_bootloader_filename =bl.hex\r\n");
    writeImages("fw.hex", "bl.hex");
    TUpdateFW* form = create();
    EXPECT_EQ(form->Caption(), "Pexavo Update Firmware V2.0.3");
    EXPECT_EQ(form->lab_bootloader_version->Caption(), "New BL Version:F1930207");
    EXPECT_EQ(form->lab_firmware_version->Caption(), "New FW Version:f1920513");
    EXPECT_EQ(form->firmware_path, fwFolder() + "fw.hex");
    EXPECT_EQ(form->bootloader_path, fwFolder() + "bl.hex");
    EXPECT_TRUE(form->firmware_loaded);
    EXPECT_TRUE(form->bootloader_loaded);
    EXPECT_TRUE(form->firmware_image == firmwareSource());
    EXPECT_TRUE(form->bootloader_image == bootloaderSource());
    EXPECT_TRUE(dialogs().empty());
    // With no box attached, driver_state stays 0.
    EXPECT_EQ(form->driver_state.load(), 0);
}

struct KeyCase {
    const char* name;
    const char* line;
    std::int32_t auto_update;
    const char* bootloader_file;
};
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class StartKeys : public Start, public ::testing::WithParamInterface<KeyCase> {};

// Each case writes a single key line under the section and checks the two values it can change.
TEST_P(StartKeys, ReadsTheKey) {
    writeSettings(std::string("[VortanUpdateTool]\r\n") + GetParam().line + "\r\n");
    TUpdateFW* form = create();
    EXPECT_EQ(form->auto_update, GetParam().auto_update);
    EXPECT_EQ(form->bootloader_path, fwFolder() + GetParam().bootloader_file);
}

// "0x10" gives 16, "0X1f" gives 31, "12" gives 12, while "yes" and a bare "0x" give 0; an empty
// file name leaves the path as the FW folder alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, StartKeys,
    ::testing::Values(KeyCase{"AutoUpdateHex", "box_auto_update=0x10", 16, "F1920512"},
                      KeyCase{"AutoUpdateUpperHex", "box_auto_update=0X1f", 31, "F1920512"},
                      KeyCase{"AutoUpdateDecimal", "box_auto_update=12", 12, "F1920512"},
                      KeyCase{"AutoUpdateWord", "box_auto_update=yes", 0, "F1920512"},
                      KeyCase{"AutoUpdateBarePrefix", "box_auto_update=0x", 0, "F1920512"},
                      KeyCase{"BootLoaderKeyWithBlank", "box_bootloader_filename =bl.hex", 0, "bl.hex"},
                      KeyCase{"BootLoaderKeyWithoutBlank", "box_bootloader_filename=bl.hex", 0, "bl.hex"},
                      KeyCase{"BootLoaderKeyPresentButEmpty", "box_bootloader_filename=", 0, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// last_result is nonzero and driver_state 0, so the start arms the driver-check timer instead of
// the box-count one.
TEST_F(Start, NoKernelBoxStartsTheBoxCheckTimer) {
    writeSettings("[VortanUpdateTool]\r\n");
    writeImages();
    TUpdateFW* form = create();
    EXPECT_NE(form->last_result, 0);  // InitDevice found nothing
    EXPECT_EQ(form->driver_state.load(), 0);
    EXPECT_TRUE(form->CnTimerDriverCheck->Enabled());
    EXPECT_FALSE(form->CnTimerBoxCount->Enabled());
}

// With a kernel box on the bus the start finds it: last_result 0, driver_state 1, and the
// box-count timer is armed.
TEST_F(Start, KernelBoxStartsTheBoxCountTimer) {
    sim::Box::Options options;
    options.kernelDriverFirmware = true;
    auto box = sim::Box::create(options);
    box->plug();
    ASSERT_TRUE(box->waitOnBus());
    writeSettings("[VortanUpdateTool]\r\n");
    writeImages();
    TUpdateFW* form = create();
    EXPECT_EQ(form->last_result, 0);
    EXPECT_EQ(form->driver_state.load(), 1);
    EXPECT_FALSE(form->CnTimerDriverCheck->Enabled());
    EXPECT_TRUE(form->CnTimerBoxCount->Enabled());
    // The window is deleted while the box is still plugged; resetting UpdateFW makes TearDown's
    // delete do nothing.
    delete UpdateFW;
    UpdateFW = nullptr;
    box->unplug();
}

// warning points at one of the two shared strings, so a case can name it without copying the text.
struct WindowsCase {
    const char* name;
    const char* os_version;
    const char* line;
    const std::string* warning;
};
void PrintTo(const WindowsCase& c, std::ostream* out) { *out << c.name; }

class StartWindows : public Start, public ::testing::WithParamInterface<WindowsCase> {};

// The version line at start, and the warning a click then shows.
TEST_P(StartWindows, LineAndWarningFollowTheVersion) {
    // Sets the version string the window reads; the QueryFails case passes "fail" and expects the
    // unknown-version line.
    ASSERT_EQ(setenv("PEXAVO_OS_VERSION", GetParam().os_version, 1), 0);
    writeSettings("[VortanUpdateTool]\r\n");
    writeImages();
    TUpdateFW* form = create();
    EXPECT_EQ(form->lab_sysinfo->Caption(), GetParam().line);
    ASSERT_TRUE(dialogs().empty());

    // The click first shows the warning for this version, then starts an update, so the test waits
    // for its worker before TearDown.
    form->btn_update_fwClick(nullptr);
    const auto shown = platform::shownMessages();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().text, *GetParam().warning);
    ASSERT_TRUE(runUntilWorkersEnd(form));
}

// A version with no service-pack text gets a trailing blank, for example "6.1.7601" becomes
// "Windows Version:6.1.7601 "; one with service-pack text gets none.
INSTANTIATE_TEST_SUITE_P(
    Versions, StartWindows,
    ::testing::Values(WindowsCase{"Vista", "6.0.6002 Service Pack 2", "Windows Version:6.0.6002 Service Pack 2",
                                  &LongWarning},
                      WindowsCase{"Seven", "6.1.7601", "Windows Version:6.1.7601 ", &LongWarning},
                      WindowsCase{"Eight", "6.2.9200", "Windows Version:6.2.9200 ", &ShortWarning},
                      WindowsCase{"EightOne", "6.3.9600", "Windows Version:6.3.9600 ", &ShortWarning},
                      WindowsCase{"Ten", "10.0.19045", "Windows Version:10.0.19045 ", &ShortWarning},
                      WindowsCase{"Xp", "5.1.2600 Service Pack 3", "Windows Version:5.1.2600 Service Pack 3",
                                  &LongWarning},
                      WindowsCase{"Server2003", "5.2.3790", "Windows Version:5.2.3790 ", &ShortWarning},
                      WindowsCase{"QueryFails", "fail", "Get Unknow Windows Version", &LongWarning}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The click disables the button, renames it, resets the progress from 40 to 0, turns both timers
// off and starts exactly one worker.
TEST_F(Start, ClickStartsOneUpdateAndItsEndArmsATimer) {
    writeSettings("[VortanUpdateTool]\r\n");
    writeImages();
    TUpdateFW* form = create();
    form->ProgressBar1->SetPosition(40);
    form->btn_update_fw->SetEnabled(true);

    form->btn_update_fwClick(nullptr);
    EXPECT_FALSE(form->btn_update_fw->Enabled());
    EXPECT_EQ(form->btn_update_fw->Caption(), "Loading Firmware");
    EXPECT_TRUE(form->UpdateRunning());
    EXPECT_EQ(form->ProgressBar1->Position(), 0);
    EXPECT_FALSE(form->CnTimerDriverCheck->Enabled());
    EXPECT_FALSE(form->CnTimerBoxCount->Enabled());
    EXPECT_EQ(form->live_workers.load(), 1);

    // When the worker ends, the button gets its caption back but stays disabled, and the status
    // shows Ready to Update.
    ASSERT_TRUE(runUntilWorkersEnd(form));
    EXPECT_EQ(form->lab_process->Caption(), "Ready to Update");
    EXPECT_EQ(form->btn_update_fw->Caption(), "Update Firmware");
    EXPECT_FALSE(form->UpdateRunning());
    EXPECT_FALSE(form->btn_update_fw->Enabled());
    // driver_state 0: the box-count timer follows the box.
    EXPECT_FALSE(form->CnTimerDriverCheck->Enabled());
    EXPECT_TRUE(form->CnTimerBoxCount->Enabled());
}

// Calls the end handler directly: driver_state 0 arms the box-count timer, while 1 and 255 arm the
// driver-check timer.
TEST_F(Start, EndOfAnUpdateChoosesTheTimerByDriverState) {
    TUpdateFW* form = create();
    for (const std::int32_t state : {0, 1, 255}) {
        form->driver_state = state;
        form->btn_update_fw->SetCaption("Loading Firmware");
        form->UpdateThreadTerminated(nullptr);
        EXPECT_EQ(form->lab_process->Caption(), "Ready to Update");
        EXPECT_EQ(form->btn_update_fw->Caption(), "Update Firmware");
        EXPECT_EQ(form->CnTimerDriverCheck->Enabled(), state != 0) << state;
        EXPECT_EQ(form->CnTimerBoxCount->Enabled(), state == 0) << state;
    }
}

// With box_auto_update set, the click starts the update without first showing the warning.
TEST_F(Start, AutomaticUpdateClickShowsNoWarning) {
    writeSettings("[VortanUpdateTool]\r\nbox_auto_update=1\r\n");
    writeImages();
    TUpdateFW* form = create();
    form->btn_update_fwClick(nullptr);
    EXPECT_EQ(form->btn_update_fw->Caption(), "Loading Firmware");
    EXPECT_TRUE(dialogs().empty());
    ASSERT_TRUE(runUntilWorkersEnd(form));
}

// A HEX file holding only the end record has no data, so the start fails to load the images.
TEST_F(Start, ClickWithoutLoadedImagesStartsNoUpdate) {
    writeSettings("[VortanUpdateTool]\r\nbox_auto_update=1\r\n");
    writeFile(folder_ / "FW" / "F1920512", ":00000001FF\r\n");  // no data: the load fails
    TUpdateFW* form = create();
    ASSERT_FALSE(form->firmware_loaded);
    form->btn_update_fw->SetEnabled(true);
    // Clears the dialog from the start's failed load, so only the click's dialogs are counted.
    platform::clearShownMessages();

    // As the box-count tick calls it: its own timer is off and no worker runs.
    form->CnTimerDriverCheck->SetEnabled(false);
    form->CnTimerBoxCount->SetEnabled(false);
    form->btn_update_fwClick(nullptr);
    // Loaded again, failed again, and nothing was started; watching goes on.
    // The start told of this file, which has not changed since: no dialog.
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(form->live_workers.load(), 0);
    EXPECT_EQ(form->btn_update_fw->Caption(), "Update Firmware");
    EXPECT_FALSE(form->btn_update_fw->Enabled());
    EXPECT_TRUE(form->CnTimerBoxCount->Enabled());
    EXPECT_FALSE(form->CnTimerDriverCheck->Enabled());

    // A click while a timer runs arms no second one.
    form->CnTimerBoxCount->SetEnabled(false);
    form->CnTimerDriverCheck->SetEnabled(true);
    form->btn_update_fw->SetEnabled(true);
    form->btn_update_fw->Click();
    EXPECT_TRUE(form->CnTimerDriverCheck->Enabled());
    EXPECT_FALSE(form->CnTimerBoxCount->Enabled());
    EXPECT_EQ(form->live_workers.load(), 0);
}

// A watcher counted in live_workers must not stop the box-count tick from re-arming its own timer
// after a failed automatic start.
TEST_F(Start, FailedAutomaticStartKeepsWatchingWhileAnEndedWorkerIsStillAlive) {
    writeSettings("[VortanUpdateTool]\r\nbox_auto_update=1\r\n");
    writeFile(folder_ / "FW" / "F1920512", ":00000001FF\r\n");
    TUpdateFW* form = create();
    ASSERT_FALSE(form->firmware_loaded);
    form->CnTimerDriverCheck->SetEnabled(false);
    form->btn_update_fw->SetEnabled(true);
    // A watcher whose completion handler has armed the box-count timer frees
    // itself a moment later; on a loaded machine the tick can come first.
    auto* ended = new CheckBoxThread(true, form);
    ASSERT_EQ(form->live_workers.load(), 1);

    form->CnTimerBoxCountTimer(nullptr);
    EXPECT_FALSE(form->btn_update_fw->Enabled());
    EXPECT_EQ(form->btn_update_fw->Caption(), "Update Firmware");
    EXPECT_TRUE(form->CnTimerBoxCount->Enabled()) << "nothing watches the box any more";
    EXPECT_FALSE(form->CnTimerDriverCheck->Enabled());
    // Deleted by hand, which takes it off live_workers before TearDown deletes the window.
    delete ended;
}

// The click loads the images again, so files written after the start are used without restarting
// the window.
TEST_F(Start, ClickLoadsImagesThatAppearedSinceTheStart) {
    writeSettings("[VortanUpdateTool]\r\nbox_auto_update=1\r\n");
    TUpdateFW* form = create();
    ASSERT_FALSE(form->firmware_loaded);
    writeImages();
    form->btn_update_fwClick(nullptr);
    EXPECT_TRUE(form->firmware_loaded);
    EXPECT_TRUE(form->bootloader_loaded);
    EXPECT_EQ(form->btn_update_fw->Caption(), "Loading Firmware");
    ASSERT_TRUE(runUntilWorkersEnd(form));
}

// Deleting the window right after the click must wait for the update worker, which ran to its end
// with no box attached.
TEST_F(Start, ClosingWaitsForTheUpdateWorker) {
    writeSettings("[VortanUpdateTool]\r\nbox_auto_update=1\r\n");
    writeImages();
    create()->btn_update_fwClick(nullptr);
    delete UpdateFW;  // the worker uses the window until it ends
    UpdateFW = nullptr;
    // The worker ran to its end: with no box anywhere it shows this dialog.
    const auto shown = dialogs();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Make sure Only One Pexavo online"), shown.end());
}

// LoadFirmwareImages on a window whose start did not load (no settings file).
struct LoadCase {
    const char* name;
    const char* firmware;    // HEX text, or nullptr: no file
    const char* bootloader;  // the same
    // 0 means both images loaded; 1 a missing file; 2 a firmware file that did not load; 3 a
    // bootloader file that did not load.
    std::int32_t result;
    const char* dialog;      // "" none; "fw"/"bl": "Make sure Exist" with that path
    bool firmware_loaded, bootloader_loaded;
};
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class LoadImages : public Start, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadImages, ReportsAndLoads) {
    const LoadCase& c = GetParam();
    TUpdateFW* form = create();
    form->firmware_path = fwFolder() + "fw.hex";
    form->bootloader_path = fwFolder() + "bl.hex";
    if (c.firmware) writeFile(form->firmware_path, c.firmware);
    if (c.bootloader) writeFile(form->bootloader_path, c.bootloader);
    // 0xAA fills both buffers, so the checks below can tell which images were preset to 0xFF
    // before a read.
    std::fill(form->firmware_image.begin(), form->firmware_image.end(), std::uint8_t{0xAA});
    std::fill(form->bootloader_image.begin(), form->bootloader_image.end(), std::uint8_t{0xAA});

    EXPECT_EQ(form->LoadFirmwareImages(), c.result);
    std::string expected = c.dialog;
    if (expected == "fw") expected = "Make sure Exist\r\n" + form->firmware_path;
    if (expected == "bl") expected = "Make sure Exist\r\n" + form->bootloader_path;
    EXPECT_EQ(dialogs(), expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
    EXPECT_EQ(form->firmware_loaded, c.firmware_loaded);
    EXPECT_EQ(form->bootloader_loaded, c.bootloader_loaded);

    // Images are preset to FF only right before their file is read.
    const bool firmware_read = c.firmware && c.bootloader;
    // The bootloader is read only after the firmware loaded and the bootloader file exists; in
    // BootLoaderMissing even the firmware stays 0xAA, so both files are checked for existence
    // before either is read.
    const bool bootloader_read = c.firmware_loaded && c.bootloader;
    // Offset 0x5000 lies past the single data byte of these files, so it shows only the preset.
    EXPECT_EQ(form->firmware_image[0x5000], firmware_read ? 0xFF : 0xAA);
    EXPECT_EQ(form->bootloader_image[0x5000], bootloader_read ? 0xFF : 0xAA);
    if (c.firmware_loaded) {
        // 0x41 is the data byte that the Good record places at address 0.
        EXPECT_EQ(form->firmware_image[0], 0x41);
    }
}

// One data byte 0x41 at address 0: 01+00+00+00+41 is 0x42, whose two's complement gives checksum
// BE.
constexpr const char* Good = ":0100000041BE\r\n:00000001FF\r\n";
constexpr const char* EndOnly = ":00000001FF\r\n";
// The same record with checksum BC, which does not match the sum, so the firmware load fails.
constexpr const char* BadSum = ":0100000041BC\r\n:00000001FF\r\n";
// The bootloader text breaks off inside its end record.
constexpr const char* Cut = ":0100000041BE\r\n:0000";

// A missing firmware file is reported before the bootloader, so BothMissing shows the fw dialog; a
// bad bootloader returns 3 with the firmware still marked loaded.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadImages,
    ::testing::Values(LoadCase{"BothGood", Good, Good, 0, "", true, true},
                      LoadCase{"FirmwareMissing", nullptr, Good, 1, "fw", false, false},
                      LoadCase{"BothMissing", nullptr, nullptr, 1, "fw", false, false},
                      LoadCase{"BootLoaderMissing", Good, nullptr, 1, "bl", false, false},
                      LoadCase{"FirmwareEndOnly", EndOnly, Good, 2, "Open Firmware file failed", false, false},
                      LoadCase{"FirmwareChecksum", BadSum, Good, 2, "Open Firmware file failed", false, false},
                      LoadCase{"BootLoaderCut", Good, Cut, 3, "Open bootloader file failed", true, false},
                      LoadCase{"BootLoaderEndOnly", Good, EndOnly, 3, "Open bootloader file failed", true, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
