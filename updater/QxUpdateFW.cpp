// The main window: its design, its start and its settings, the hold of the
// automatic update, and the routines beside the form that the update worker calls.
#include "QxUpdateFW.h"

#include <cxxabi.h>
#include <cstring>
#include <exception>
#include <mutex>

#include "BoxVersionRecord.h"
#include "Comm.h"
#include "Versions.h"
#include "pexavodrv.h"
#include "pexavowin.h"

// The destructor clears this pointer only when it still points at the form being destroyed.
TUpdateFW* UpdateFW = nullptr;

extern const unsigned char TrelixUpDateFWIcon[];
extern const std::size_t TrelixUpDateFWIconSize;

namespace {

// The override is read and written under this mutex, so SetProgramPath and ProgramPath may run on
// different threads.
std::mutex program_path_mutex;
std::string program_path_override;

std::string CurrentVersionCaption(const char* prefix, const std::uint8_t* version) {
    return prefix + FormatVersionText(version);
}

// Runs `work` on the user-interface thread and waits for it; at once when
// there is no application object (nothing else could run it). False when the
// application closed before it ran.
bool OnUiThread(const std::function<void()>& work) {
    // Synchronize's result is passed on: false when the application closed before the work ran.
    if (vcl::Application != nullptr) return vcl::Application->Synchronize(work);
    work();
    return true;
}

// The count is put before the text, for example "2 Pexavo on USB Interface Attached", followed by
// a line asking for a single box.
std::string BoxCountDialogText(std::uint32_t count) {
    return vcl::IntToStr(count) + " Pexavo on USB Interface Attached" + "\r\n" + "\t\t\t" +
           "Make sure Only One Pexavo online ";
}

}  // namespace

// An empty override means none is set, and the executable's own path from ParamStr(0) is used.
std::string ProgramPath() {
    {
        std::lock_guard<std::mutex> lock(program_path_mutex);
        if (!program_path_override.empty()) return program_path_override;
    }
    return vcl::ParamStr(0);
}

void SetProgramPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(program_path_mutex);
    program_path_override = path;
}

// Every control is built here in code with fixed positions and fonts; events are only wired at the
// end, once all the controls exist.
TUpdateFW::TUpdateFW(vcl::TApplication* owner) : vcl::TForm(owner, "UpdateFW") {
    ClientWidth = 552;
    ClientHeight = 293;
    BorderStyle = vcl::TBorderStyle::bsSingle;
    BorderIcons = vcl::biSystemMenu | vcl::biMinimize;
    Position = vcl::TPosition::poScreenCenter;
    Icon.assign(TrelixUpDateFWIcon, TrelixUpDateFWIcon + TrelixUpDateFWIconSize);
    Color = vcl::clBtnFace;
    Font.Name = "Tahoma";
    Font.Height = 11;
    Font.SetColor(vcl::clWindowText);
    SetCaption("Pexavo Update Firmware");

    // Each label sizes itself to its caption and gets its font height from the caller.
    auto label = [this](const char* name, int left, int top, int font_height) {
        auto* created = new vcl::TLabel(this, name);
        created->Left = left;
        created->Top = top;
        created->AutoSize = true;
        created->Font.Name = "Tahoma";
        created->Font.Height = font_height;
        created->Font.SetColor(vcl::clWindowText);
        return created;
    };

    lab_firmware_version = label("lab_firmware_version", 200, 83, 15);
    lab_bootloader_version = label("lab_bootloader_version", 200, 58, 15);

    // The bar's range 0 to 100 matches the values the flash writers show through their progress
    // steps.
    ProgressBar1 = new vcl::TProgressBar(this, "ProgressBar1");
    ProgressBar1->Align = vcl::TAlign::alBottom;
    ProgressBar1->Left = 0;
    ProgressBar1->Top = 230;
    ProgressBar1->Width = 552;
    ProgressBar1->Height = 63;
    ProgressBar1->Min = 0;
    ProgressBar1->Max = 100;

    lab_process = label("lab_process", 8, 151, 24);
    lab_process->SetCaption("Ready to start");

    btn_update_fw = new vcl::TCnButton(this, "btn_update_fw");
    btn_update_fw->Left = 8;
    btn_update_fw->Top = 8;
    btn_update_fw->Width = 177;
    btn_update_fw->Height = 113;
    btn_update_fw->Font.Name = "Tahoma";
    btn_update_fw->Font.Height = 20;
    btn_update_fw->Font.SetColor(vcl::clWindowText);
    btn_update_fw->Color = vcl::clBtnFace;
    btn_update_fw->DownColor = vcl::clGreen;
    btn_update_fw->HotTrackColor = vcl::clGray;
    btn_update_fw->DownBold = false;
    btn_update_fw->HotTrackBold = false;
    btn_update_fw->FlatBorder = false;
    btn_update_fw->TabStop = true;
    btn_update_fw->SetCaption(UpdateCaption);
    // The button starts disabled and stays so until an update path enables it.
    btn_update_fw->SetEnabled(false);
    btn_update_fw->OnClick = [this](vcl::TObject* sender) { btn_update_fwClick(sender); };

    lab_current_fw_version = label("lab_current_fw_version", 200, 33, 15);
    lab_current_bl_version = label("lab_current_bl_version", 200, 8, 15);

    // Both watch timers start off and fire every 2000 ms once enabled; FormCreate decides which
    // one runs.
    CnTimerDriverCheck = new vcl::TCnTimer(this, "CnTimerDriverCheck");
    CnTimerDriverCheck->SetEnabled(false);
    CnTimerDriverCheck->Interval = 2000;
    CnTimerDriverCheck->OnTimer = [this](vcl::TObject* sender) { CnTimerDriverCheckTimer(sender); };

    CnTimerBoxCount = new vcl::TCnTimer(this, "CnTimerBoxCount");
    CnTimerBoxCount->SetEnabled(false);
    CnTimerBoxCount->Interval = 2000;
    CnTimerBoxCount->OnTimer = [this](vcl::TObject* sender) { CnTimerBoxCountTimer(sender); };

    lab_sysinfo = label("lab_sysinfo", 200, 107, 12);

    lab_notes = label("lab_notes", 8, 200, 11);
    lab_notes->Font.SetColor(vcl::clRed);
    lab_notes->Color = vcl::clBtnFace;

    // The device indexes stay 0 until a box count finds exactly one box and sets the matching
    // index to 1.
    kernel_device_index = 0;
    winusb_device_index = 0;
    auto_update = 0;
    // The images start as ImageSize bytes of 0xFF, the same fill LoadFirmwareImages uses before
    // each read.
    firmware_image.assign(ImageSize, 0xFF);
    bootloader_image.assign(ImageSize, 0xFF);

    OnCreate = [this](vcl::TObject* sender) { FormCreate(sender); };
    OnCloseQuery = [this](vcl::TObject*, bool& can_close) { FormCloseQuery(can_close); };
}

bool TUpdateFW::AwaitWorkers(std::chrono::milliseconds limit) {
    // Workers hold a pointer to this window and use it until they end; their
    // synchronous calls and completion handlers need the message loop, so it
    // runs here until the last one is gone. A completion handler arms a timer
    // again: both are switched off between messages, so no new worker starts.
    auto no_workers = [this] {
        // Each check switches both timers off again, because a completion handler that ran during
        // the message loop may have re-armed one of them.
        CnTimerDriverCheck->SetEnabled(false);
        CnTimerBoxCount->SetEnabled(false);
        return live_workers.load() == 0;
    };
    // Off the user-interface thread nothing can be waited for.
    if (vcl::Application == nullptr || !vcl::Application->OnUiThread()) {
        // Off the user-interface thread, only the timers are stopped; true is returned without
        // waiting.
        no_workers();
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!no_workers()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The loop runs messages until no worker is left or the remaining time plus 1 ms has
        // passed. The extra millisecond makes the next pass see the deadline as reached instead of
        // spinning.
        vcl::Application->RunUntil(no_workers, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                                   std::chrono::milliseconds(1));
    }
    return true;
}

TUpdateFW::~TUpdateFW() {
    // The destructor keeps waiting in one-hour slices and only goes on once the last worker has
    // ended.
    while (!AwaitWorkers(std::chrono::hours(1))) {
    }
    if (UpdateFW == this) UpdateFW = nullptr;
}

void TUpdateFW::FormCreate(vcl::TObject*) {
    // A failed WinUSB start is reported, but the start goes on, because the kernel driver may
    // still serve a box.
    last_result = WUInitDevice();
    if (last_result != 0) ShowStartDialog("Init WinUSB driver Error");

    // The settings file sits beside the program with the extension changed to .ini.
    settings_path = vcl::ChangeFileExt(ProgramPath(), ".ini");
    // The stamp is taken before the read, so that AutomaticUpdateHeld later sees any change made
    // after this point.
    settings_stamp = StampOf(settings_path);
    {
        // Opened once: what is found at the name is what is read.
        const vcl::TIniFile settings(settings_path);
        // Without the settings file, no images are loaded and no timer runs; the button stays
        // disabled and the window only shows the message.
        if (!settings.Exists()) {
            CnTimerDriverCheck->SetEnabled(false);
            CnTimerBoxCount->SetEnabled(false);
            lab_process->SetCaption("Configuring TrelixUpDateFW.ini is missing");
            return;
        }
        ReadSettings(settings);
    }

    LoadFirmwareImages();  // reports its own failures

    btn_update_fw->SetEnabled(false);
    driver_state = DriverWinUsbOnly;
    ShowWindowsVersion();

    // A kernel driver start that fails leaves the form on WinUSB and polls the driver. A success
    // marks the kernel box state and polls the box count instead.
    last_result = InitDevice();
    if (last_result != 0) {
        CnTimerDriverCheck->SetEnabled(true);
    } else {
        driver_state = DriverKernelBox;
        CnTimerDriverCheck->SetEnabled(false);
        CnTimerBoxCount->SetEnabled(true);
    }
}

void TUpdateFW::ReadSettings(const vcl::TIniFile& settings) {
    // Image names from the settings are taken relative to a FW folder beside the program.
    const std::string fw_folder = vcl::ExtractFilePath(ProgramPath()) + "FW/";
    const char* const section = "VortanUpdateTool";
    // Each key falls back to its default when missing. This means a settings file with no file
    // names still yields paths inside the FW folder.
    SetCaption("Pexavo Update Firmware " + settings.ReadString(section, "software_version", "V1.1.1"));
    new_bootloader_version = settings.ReadString(section, "box_bootloader_version", "F1930206");
    new_firmware_version = settings.ReadString(section, "box_firmware_version", "F1920512");
    lab_bootloader_version->SetCaption("New BL Version:" + new_bootloader_version);
    lab_firmware_version->SetCaption("New FW Version:" + new_firmware_version);
    auto_update = settings.ReadInteger(section, "box_auto_update", 0);
    firmware_path = fw_folder + settings.ReadString(section, "box_firmware_filename", "F1920512");
    bootloader_path = fw_folder + settings.ReadString(section, "box_bootloader_filename ", "F1920512");
}

// True holds the automatic update back. It holds while a box marked as unmatched is still present
// and neither the settings nor either image file has changed since it was marked.
bool TUpdateFW::AutomaticUpdateHeld() {
    if (!unmatched_box) return false;
    // An empty instance holds the update without asking which box is present.
    if (!unmatched_box->empty() && !InterfaceInstancePresent(*unmatched_box)) {
        // Another box: it gets its update as any box does.
        unmatched_box.reset();
        return false;
    }
    const FileStamp settings_now = StampOf(settings_path);
    const bool settings_changed = settings_now != settings_stamp;
    const bool images_changed = StampOf(firmware_path) != firmware_stamp || StampOf(bootloader_path) != bootloader_stamp;
    // Nothing changed, so the same box would fail the same way again.
    if (!settings_changed && !images_changed) return true;

    // A change lifts the hold and re-reads from scratch, but this pass still returns true; the
    // next timer pass decides with the new settings and images.
    unmatched_box.reset();
    settings_stamp = settings_now;
    if (settings_changed) {
        // A settings file that is gone leaves what was read from it.
        const vcl::TIniFile settings(settings_path);
        if (settings.Exists()) ReadSettings(settings);
    }
    // The image paths may have changed with the settings.
    LoadFirmwareImages();
    // LoadFirmwareImages does not touch the button, so it is disabled here until the next pass
    // decides again.
    btn_update_fw->SetEnabled(false);
    return true;
}

void TUpdateFW::ShowWindowsVersion() {
    // The size field tells GetVersionExA to fill the extended structure.
    os_version_info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
    if (GetVersionExA(&os_version_info) != 0) {
        // The service-pack text is read up to its terminator or the array's end, whichever comes
        // first.
        const std::size_t csd_length = strnlen(os_version_info.szCSDVersion, sizeof(os_version_info.szCSDVersion));
        lab_sysinfo->SetCaption("Windows Version:" + vcl::IntToStr(os_version_info.dwMajorVersion) + "." +
                                vcl::IntToStr(os_version_info.dwMinorVersion) + "." +
                                vcl::IntToStr(os_version_info.dwBuildNumber) + " " +
                                std::string(os_version_info.szCSDVersion, csd_length));
    } else {
        // The click handler then reads 0.0 and shows the long warning.
        os_version_info.dwMajorVersion = 0;
        // With the version call failed, all three numbers are set to 0 instead of being left
        // unset.
        os_version_info.dwMinorVersion = 0;
        os_version_info.dwBuildNumber = 0;
        lab_sysinfo->SetCaption("Get Unknow Windows Version");
    }
}

// The running update is only recognised by the button's caption, so anything that sets
// LoadingCaption marks an update as running.
bool TUpdateFW::UpdateRunning() const { return btn_update_fw->Caption() == LoadingCaption; }

bool TUpdateFW::ShowsBootLoaderMarker() const { return lab_current_fw_version->Caption() == MarkerCaption; }

void TUpdateFW::ArmWatchTimer() {
    // Exactly one of the two timers runs after this, chosen by the driver state.
    if (driver_state != DriverWinUsbOnly) {
        CnTimerDriverCheck->SetEnabled(true);
        CnTimerBoxCount->SetEnabled(false);
    } else {
        CnTimerDriverCheck->SetEnabled(false);
        CnTimerBoxCount->SetEnabled(true);
    }
}

void TUpdateFW::FormCloseQuery(bool& can_close) {
    // Closing now would cut the flash write and leave the box without a
    // working image: the window waits for the update's end, and says so.
    if (!UpdateRunning()) return;
    can_close = false;
    // A second close attempt during the same update is refused without showing the warning again.
    if (close_when_updated) return;
    close_when_updated = true;
    ShowDialogAtForm(this, vcl::TMsgDlgType::mtWarning, CloseDuringUpdateText);
}

void ShowStartDialog(const std::string& text) {
    OnUiThread([&] { vcl::MessageDlg(text, vcl::TMsgDlgType::mtError, vcl::mbOK, 0); });
}

// The dialog opens 30 pixels right of and 80 pixels below the form's top-left corner; with no form
// it uses the default position.
void ShowDialogAtForm(TUpdateFW* form, vcl::TMsgDlgType type, const std::string& text) {
    OnUiThread([&] {
        if (form != nullptr)
            vcl::MessageDlgPos(text, type, vcl::mbOK, 0, form->Left + 30, form->Top + 80);
        else
            vcl::MessageDlg(text, type, vcl::mbOK, 0);
    });
}

void ShowErrorDialog(TUpdateFW* form, const std::string& text) { ShowDialogAtForm(form, vcl::TMsgDlgType::mtError, text); }

namespace {

// What sets the two roads' box counts and version reads apart.
struct BoxRoad {
    std::int32_t (*count)(std::int32_t*);
    std::uint32_t wait_before_count;  // 0: none
    // This member pointer selects which of the form's two device indexes the road reads and sets.
    std::int32_t TUpdateFW::*device_index;
    const char* no_box_dialog;  // null: no box is no failure
    // The WinUSB road reports a failed count as several boxes, while the kernel driver road has
    // its own code.
    std::int32_t one_box, no_box, several_boxes, count_failed;
    // Only the WinUSB road sends the box its run-firmware command before reading versions.
    std::int32_t (*run_firmware)(std::uint16_t);  // null: not sent
    std::uint32_t wait_before_read;
    std::int32_t (*read_versions)(std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint16_t);
    bool tell_failed_read;
    const char* fw_caption;
    const char* bl_caption;
};

// pexavowin and pexavodrv may be stdcall on 32-bit hosts: wrapped in plain functions.
const BoxRoad WinUsbBoxRoad = {
    [](std::int32_t* count) { return WUGetDeviceCount(count); },
    1000,
    &TUpdateFW::winusb_device_index,
    nullptr,
    WinUsbOneBox,
    WinUsbNoBox,
    WinUsbSeveralBoxes,
    WinUsbSeveralBoxes,
    [](std::uint16_t index) { return WUBL_RunFW(index); },
    300,
    [](std::uint8_t* id, std::uint8_t* sn, std::uint8_t* fw, std::uint8_t* bl, std::uint16_t index) {
        return WUGeneral_GetVersion(id, sn, fw, bl, index);
    },
    true,
    // "version" in lower case: these captions never read as the marker.
    "Current FW version:  ",
    "Current BL version:  ",
};

// The kernel driver road counts at once and asks for a single box when none is found. It waits 100
// ms before reading versions.
const BoxRoad KernelBoxRoad = {
    [](std::int32_t* count) { return GetDeviceCount(count); },
    0,
    &TUpdateFW::kernel_device_index,
    "Make sure Only One Pexavo online",
    KernelOneBox,
    KernelNoBox,
    KernelSeveralBoxes,
    KernelCountFailed,
    nullptr,
    100,
    [](std::uint8_t* id, std::uint8_t* sn, std::uint8_t* fw, std::uint8_t* bl, std::uint16_t index) {
        return General_GetVersion(id, sn, fw, bl, index);
    },
    false,
    "Current FW Version:  ",
    "Current BL Version:  ",
};

// A null form gives the road's count-failed code; no count is taken.
std::int32_t CheckBoxCount(const BoxRoad& road, TUpdateFW* form) {
    if (form == nullptr) return road.count_failed;
    try {
        if (road.wait_before_count != 0) Sleep(road.wait_before_count);
        std::int32_t count = 0;
        road.count(&count);
        const auto boxes = static_cast<std::uint32_t>(count);
        // Two or more boxes show the count dialog, and zero boxes shows the road's dialog if it
        // has one. Only exactly one box sets the device index to 1.
        if (boxes >= 2) {
            ShowErrorDialog(form, BoxCountDialogText(boxes));
            return road.several_boxes;
        }
        if (boxes == 0) {
            if (road.no_box_dialog != nullptr) ShowErrorDialog(form, road.no_box_dialog);
            return road.no_box;
        }
        form->*road.device_index = 1;
        return road.one_box;
    } catch (const abi::__forced_unwind&) {
        throw;  // a cancelled thread's unwind goes on
    } catch (...) {
        return road.count_failed;
    }
}

std::int32_t ShowBoxVersions(const BoxRoad& road, TUpdateFW* form, BoxVersionRecord* read, bool tell_failure) {
    if (form == nullptr) return VersionsNotShown;
    try {
        const std::uint16_t index = IndexOf(form->*road.device_index);
        // The sleep that follows gives the box time after the run-firmware command before its
        // versions are read.
        if (road.run_firmware != nullptr) road.run_firmware(index);
        Sleep(road.wait_before_read);
        BoxVersionRecord box{};
        // The read's result stays in last_result for the caller, whether the read failed or not.
        form->last_result = road.read_versions(box.mcu_device_id, box.mcu_sn, box.fw_version, box.bl_version, index);
        if (form->last_result != 0) {
            // The failure dialog needs both the caller's request and a road that allows it, so the
            // kernel driver road never shows it.
            if (tell_failure && road.tell_failed_read) ShowErrorDialog(form, "Box Get new version Info failed");
            return VersionsNotShown;
        }
        // The versions read go to the caller even when the window later fails to show them.
        if (read != nullptr) *read = box;
        // Versions that never reached the window were not shown.
        const bool shown = OnUiThread([&] {
            form->lab_current_fw_version->SetCaption(CurrentVersionCaption(road.fw_caption, box.fw_version));
            form->lab_current_bl_version->SetCaption(CurrentVersionCaption(road.bl_caption, box.bl_version));
        });
        return shown ? VersionsShown : VersionsNotShown;
    } catch (const abi::__forced_unwind&) {
        throw;  // a cancelled thread's unwind goes on
    } catch (...) {
        return VersionsNotShown;
    }
}

}  // namespace

std::int32_t CheckWinUsbBoxCount(TUpdateFW* form) { return CheckBoxCount(WinUsbBoxRoad, form); }
std::int32_t CheckKernelBoxCount(TUpdateFW* form) { return CheckBoxCount(KernelBoxRoad, form); }

// Kernel driver version reads never show the failure dialog.
std::int32_t ShowKernelBoxVersions(TUpdateFW* form, BoxVersionRecord* read) {
    return ShowBoxVersions(KernelBoxRoad, form, read, false);
}

std::int32_t ShowWinUsbBoxVersions(TUpdateFW* form, BoxVersionRecord* read, bool tell_failure) {
    return ShowBoxVersions(WinUsbBoxRoad, form, read, tell_failure);
}
