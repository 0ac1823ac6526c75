#include "UpdateFWThread.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "BoxVersionRecord.h"
#include "Comm.h"
#include "QxUpdateFW.h"
#include "Versions.h"
#include "pexavodrv.h"
#include "pexavo/platform/box_ids.h"
#include "pexavowin.h"

namespace {

// The setup class whose devices tell that the WinUSB driver is installed.
constexpr const GUID& WinUsbSetupClass = platform::WinUsbDriverSetupClass;

// The interface classes under which a box is offered: WinUSB, and the kernel
// driver while older code runs.
constexpr const GUID& BoxInterfaceClass = platform::BoxInterfaceGuid;
constexpr const GUID& KernelInterfaceClass = platform::KernelDriverInterfaceGuid;

const char* const AnotherBoxText = "Another Pexavo attached in place of the updating one";

constexpr int AttachPolls = 200;
constexpr int WriteAttempts = 3;

// The one box present under the interface class carries `instance`.
bool OnlyBoxIs(const GUID& interface_class, const std::string& instance) {
    if (instance.empty()) return true;
    const auto present = PresentInterfaceInstances(interface_class);
    return present.size() == 1 && SameInstance(present.front(), instance);
}

std::int32_t ReadWinUsbVersions(BoxVersionRecord& record, std::uint16_t index) {
    record = BoxVersionRecord{};
    return WUGeneral_GetVersion(record.mcu_device_id, record.mcu_sn, record.fw_version, record.bl_version, index);
}

}  // namespace

UpdateFWThread::UpdateFWThread(bool create_suspended, TUpdateFW* form_) : vcl::TThread(create_suspended), form(form_) {
    FreeOnTerminate = true;
    if (form != nullptr) {
        ++form->live_workers;
        // Only one update runs at a time; the writers that take the form find
        // this worker here.
        form->update_worker.store(static_cast<WriterHost*>(this));
    }
}

UpdateFWThread::~UpdateFWThread() {
    if (form != nullptr) {
        WriterHost* self = this;
        form->update_worker.compare_exchange_strong(self, nullptr);
        --form->live_workers;
    }
}

void UpdateFWThread::SyncShowStatus() {
    if (form == nullptr) return;
    form->lab_process->SetCaption(status_text);
}

void UpdateFWThread::SyncShowProgress() {
    if (form == nullptr) return;
    form->ProgressBar1->SetPosition(progress);
    vcl::Application->ProcessMessages();
}

void UpdateFWThread::SyncDisableUpdateButton() {
    if (form == nullptr) return;
    form->btn_update_fw->SetEnabled(false);
}

void UpdateFWThread::ShowStatus(const std::string& text) {
    status_text = text;
    Synchronize([this] { SyncShowStatus(); });
}

void UpdateFWThread::Dialog(const std::string& text) {
    if (form == nullptr) return;
    Synchronize([this, &text] { ShowErrorDialog(form, text); });
}

void UpdateFWThread::ShowProgress(std::int32_t value) {
    progress = value;
    Synchronize([this] { SyncShowProgress(); });
}

bool UpdateFWThread::SameBoxOnWinUsb() const { return OnlyBoxIs(BoxInterfaceClass, box_instance); }
bool UpdateFWThread::SameBoxOnKernelDriver() const { return OnlyBoxIs(KernelInterfaceClass, box_instance); }

void UpdateFWThread::RememberInstance(const GUID& interface_class) {
    const auto present = PresentInterfaceInstances(interface_class);
    box_instance = present.size() == 1 ? present.front() : std::string();
}

void UpdateFWThread::RememberSerial(const std::uint8_t* mcu_sn) {
    std::copy(mcu_sn, mcu_sn + box_serial.size(), box_serial.begin());
    box_serial_known = true;
}

bool UpdateFWThread::SameSerial(const std::uint8_t* mcu_sn) const {
    return !box_serial_known || std::equal(box_serial.begin(), box_serial.end(), mcu_sn);
}

void UpdateFWThread::EndOnAnotherBox() {
    ShowStatus(AnotherBoxText);
    Dialog(status_text);
}

bool UpdateFWThread::VersionsAsNamed(const BoxVersionRecord& box, bool bootloader_written) const {
    const auto named = [](const std::uint8_t* reported, const std::string& text) {
        const VersionBytes configured = ParseConfiguredVersion(text);
        return std::equal(configured.begin(), configured.end(), reported);
    };
    return (!firmware_written || named(box.fw_version, form->new_firmware_version)) &&
           (!bootloader_written || named(box.bl_version, form->new_bootloader_version));
}

std::string UpdateFWThread::UnmatchedVersionsText(const BoxVersionRecord* box, bool bootloader_written) const {
    // The parts written, as the box reports them and as the settings name them.
    const auto parts = [&](const std::string& firmware, const std::string& bootloader) {
        std::string text;
        if (firmware_written) text = "FW " + firmware;
        if (bootloader_written) text += (text.empty() ? "BL " : " BL ") + bootloader;
        return text;
    };
    const std::string named = parts(form->new_firmware_version, form->new_bootloader_version);
    const std::string reported = box == nullptr ? std::string("answers only in its boot-loader")
                                                : "reports " + parts(FormatVersionText(box->fw_version),
                                                                     FormatVersionText(box->bl_version));
    return "After the update Pexavo " + reported + ", but the settings name " + named +
           ": check the images in FW and the settings file";
}

void UpdateFWThread::EndOnUnmatchedVersions(const BoxVersionRecord* box, bool bootloader_written) {
    versions_unmatched = true;
    ShowStatus(UnmatchedVersionsText(box, bootloader_written));
    Dialog(status_text);
}

bool UpdateFWThread::StillOnKernelDriver() {
    // The last kick of the attach wait may have the box restarting still: it
    // is back within the wait a run command gets.
    for (int look = 0; look < 10; ++look) {
        if (PresentInterfaceInstances(KernelInterfaceClass).size() == 1 && SameBoxOnKernelDriver()) return true;
        Sleep(100);
    }
    return false;
}

bool UpdateFWThread::StaysInBootLoader(std::uint16_t index) {
    // The versions' read began with a run command, which restarts a box that
    // has no firmware to start; it is back in its boot-loader within the
    // wait the road's first read gives the run command.
    Sleep(1000);
    std::uint8_t device_id[4] = {0, 0, 0, 0};
    return WUBL_ReadDeviceID(device_id, index) == 0 && IsBootLoaderDeviceId(device_id) && SameBoxOnWinUsb();
}

bool UpdateFWThread::MarkerShown() {
    bool shown = false;
    Synchronize([this, &shown] { shown = form->ShowsBootLoaderMarker(); });
    return shown;
}

void UpdateFWThread::Execute() {
    Sleep(2000);
    if (form == nullptr) return;
    Synchronize([this] { SyncDisableUpdateButton(); });
    ShowStatus("Init WinUsb Driver");
    const std::int32_t boxes = CheckWinUsbBoxCount(form);
    bool check_bootloader = false;
    if (boxes == WinUsbOneBox)
        check_bootloader = WinUsbRoad();
    else if (boxes == WinUsbNoBox)
        check_bootloader = KernelDriverRoad();
    // Otherwise two or more boxes, told by the count dialog.
    if (check_bootloader) BootLoaderCheck();
}

bool UpdateFWThread::KernelDriverRoad() {
    ShowStatus("Init Box Kernel Driver");
    Sleep(1000);
    last_result = CheckKernelBoxCount(form);
    if (last_result != KernelOneBox) {
        ShowStatus("Init Box Kernel Driver Failed");
        return false;
    }
    RememberInstance(KernelInterfaceClass);
    BoxVersionRecord kernel_box{};
    if (ShowKernelBoxVersions(form, &kernel_box) != VersionsShown)
        ShowStatus("Box Get Version Failed");
    else
        RememberSerial(kernel_box.mcu_sn);

    std::int32_t kernel_count = 0;
    GetDeviceCount(&kernel_count);
    if (kernel_count != 1) {
        ShowStatus(vcl::IntToStr(kernel_count) + " Pexavo attached");
        Dialog(status_text);
        return false;
    }
    return WriteThroughKernelDriver();
}

bool UpdateFWThread::WriteThroughKernelDriver() {
    ShowStatus("Update Firmware To " + form->new_firmware_version);
    bool written = false;
    for (int attempt = 0; attempt < WriteAttempts && !written; ++attempt) {
        last_result = WriteFirmwareKernel(form);
        if (last_result == WriteOtherBox) {
            EndOnAnotherBox();
            return false;
        }
        if (last_result == FirmwareWritten)
            written = true;
        else
            Sleep(100);
    }
    if (!written) {
        ShowStatus("Update Firmware try three times remain failed");
        Dialog(status_text);
        return false;
    }

    // The box restarts under its new firmware and comes back on WinUSB; while
    // the kernel driver still sees it, it is kicked from there into the firmware.
    ShowStatus("Wait for Firmware  Attach");
    std::int32_t winusb_count = 0;
    for (int poll = 0; poll < AttachPolls && winusb_count == 0; ++poll) {
        WUGetDeviceCount(&winusb_count);
        std::int32_t board_count = 0;
        GetTestBoardCount(&board_count);
        if (board_count != 0) {
            General_ResetTestBoard(IndexOf(board_count));
            Sleep(300);
            BL_RunFW(IndexOf(board_count));
            Sleep(1000);
        }
        Sleep(100);
    }

    const bool driver_missing = CountClassDevices(WinUsbSetupClass, DIGCF_PROFILE) == 0;
    firmware_written = true;
    if (winusb_count == 1) {
        form->winusb_device_index = 1;
        return true;
    }
    ShowStatus("Wait for Firmware Attach timeout");
    std::string dialog = driver_missing ? std::string("Please Init WinUSB Driver") : status_text;
    // A box that never left the kernel driver for WinUSB runs no firmware
    // that comes there: written again from the same files it would wait here
    // the same way. Of a box pulled out meanwhile nothing is known; it is
    // updated again when it comes back.
    if (winusb_count == 0 && StillOnKernelDriver()) {
        versions_unmatched = true;
        // Only read: a box in its boot-loader answers no version read.
        BoxVersionRecord box{};
        const bool read = ShowKernelBoxVersions(form, &box) == VersionsShown;
        if (!read || !VersionsAsNamed(box, false))
            dialog += "\r\n" + UnmatchedVersionsText(read ? &box : nullptr, false);
    }
    Dialog(dialog);
    return false;
}

bool UpdateFWThread::WinUsbRoad() {
    const std::uint16_t index = IndexOf(form->winusb_device_index);
    RememberInstance(BoxInterfaceClass);
    BoxVersionRecord box{};
    WUBL_RunFW(index);
    Sleep(1000);
    last_result = ReadWinUsbVersions(box, index);
    if (last_result == 0) RememberSerial(box.mcu_sn);

    bool firmware_older = false;
    bool bootloader_older = false;
    if (last_result != 0) {
        std::uint8_t device_id[4] = {0, 0, 0, 0};
        last_result = WUBL_ReadDeviceID(device_id, index);
        // A box the watchers showed answering only in its boot-loader gets
        // its firmware without a compare.
        if (IsBootLoaderDeviceId(device_id) && MarkerShown()) {
            firmware_older = true;
        } else {
            Dialog("Box Get new version Info failed");
            return false;
        }
    } else {
        ShowWinUsbBoxVersions(form);
        const std::string& fw_text = form->new_firmware_version;
        const std::string& bl_text = form->new_bootloader_version;
        if (!fw_text.empty() && !bl_text.empty() && !MarkerShown() &&
            ConfiguredVersionsUsable(fw_text, bl_text)) {
            const LowerByteScan scan = ScanLowerBytes(box.fw_version, box.bl_version, ParseConfiguredVersion(fw_text),
                                                      ParseConfiguredVersion(bl_text));
            firmware_older = scan.firmware_lower;
            bootloader_older = scan.bootloader_lower;
        }
    }

    if (firmware_older) {
        const std::string status = "Update WinUSB Firmware to " + form->new_firmware_version;
        ShowStatus(status);
        last_result = WriteFirmwareWinUsb(this, 1);
        if (last_result == WriteOtherBox) {
            EndOnAnotherBox();
            return false;
        }
        if (last_result != FirmwareWritten) {
            // The reset may bring the box up in a boot-loader of the older
            // kind, which only the kernel driver reaches and whose device ID
            // cannot be read on WinUSB (a write through it that was cut left
            // a firmware that runs on WinUSB): the firmware is written the way
            // of that road.
            std::int32_t kernel_count = 0;
            if (last_result == DeviceIdUnread) GetDeviceCount(&kernel_count);
            if (kernel_count == 1 && SameBoxOnKernelDriver()) {
                form->kernel_device_index = 1;
                return WriteThroughKernelDriver();
            }
            ShowStatus(status + " failed");
            Dialog(status_text);
            return false;
        }
        firmware_written = true;
        Sleep(300);
        WUBL_RunFW(index);
        Sleep(1000);
        // The success is told only for a box that now reports the firmware
        // the settings name.
        BoxVersionRecord written{};
        if (ShowWinUsbBoxVersions(form, &written, false) != VersionsShown) {
            if (StaysInBootLoader(index)) {
                EndOnUnmatchedVersions(nullptr, false);
                return false;
            }
            // The boot-loader check reads the versions again and tells
            // when they cannot be read.
        } else if (!SameBoxOnWinUsb() || !SameSerial(written.mcu_sn)) {
            EndOnAnotherBox();
            return false;
        } else if (!VersionsAsNamed(written, false)) {
            EndOnUnmatchedVersions(&written, false);
            return false;
        } else {
            ShowStatus(status + "Success");
        }
    }
    return firmware_older || bootloader_older;
}

void UpdateFWThread::BootLoaderCheck() {
    const std::uint16_t index = IndexOf(form->winusb_device_index);
    ShowStatus("Check BootLoader and Firmware Version");
    WUBL_RunFW(index);
    Sleep(500);
    BoxVersionRecord box{};
    last_result = ReadWinUsbVersions(box, index);
    if (last_result != 0) {
        Dialog("Box Get new version Info failed");
        return;
    }
    // The box came back from its restarts: nothing is written into another.
    if (!SameBoxOnWinUsb() || !SameSerial(box.mcu_sn)) {
        EndOnAnotherBox();
        return;
    }
    ShowWinUsbBoxVersions(form);
    // Nothing more goes into a box whose new firmware is not the one named.
    if (firmware_written && !VersionsAsNamed(box, false)) {
        EndOnUnmatchedVersions(&box, false);
        return;
    }

    bool bootloader_older = false;
    const std::string& bl_text = form->new_bootloader_version;
    // The firmware bytes play no part here.
    if (!form->new_firmware_version.empty() && !bl_text.empty() && vcl::Trim(bl_text).size() == 8)
        bootloader_older = FirstLowerByte(box.bl_version, ParseConfiguredVersion(bl_text)) != NoLowerByte;
    if (!bootloader_older) {
        ShowStatus("BootLoader is Latest");
        return;
    }

    ShowStatus("Download BootLoader To Device");
    bool written = false;
    for (int attempt = 0; attempt < WriteAttempts && !written; ++attempt) written = WriteBootLoaderWinUsb(form) == BootLoaderWritten;
    if (!written) {
        Dialog("Update BootLoader try three times remain failed");
        return;
    }

    ShowStatus("Device new  Firmware Version");
    BoxVersionRecord now{};
    if (ShowWinUsbBoxVersions(form, &now) != VersionsShown) {
        ShowStatus("Device new  Firmware Version failed");
        Dialog(status_text);
        return;
    }
    if (!VersionsAsNamed(now, true)) {
        EndOnUnmatchedVersions(&now, true);
        return;
    }
    ShowStatus("Update Firmware success");
}
