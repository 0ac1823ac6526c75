/*
 * Checks on a worker thread whether a box is attached and on which driver, and reads its versions
 * when one WinUSB box answers. It leaves in state_code the outcome that the form's completion
 * handler uses to pick the next timer. Execute counts WinUSB boxes, then tries InitDevice: success
 * means a kernel-driver box and ends the check, otherwise the form is set to WinUSB-only and a
 * single box is read. Label changes run on the user-interface thread through Synchronize, where
 * the Sync methods may set state_code further. Each instance counts itself in live_workers and
 * frees itself on termination.
 */
#include "CheckBoxThread.h"

#include <cxxabi.h>
#include <cstring>

#include "QxUpdateFW.h"
#include "VersionCompare.h"
#include "Versions.h"
#include "pexavodrv.h"
#include "pexavowin.h"

CheckBoxThread::CheckBoxThread(bool create_suspended, TUpdateFW* form_) : vcl::TThread(create_suspended), form(form_) {
    FreeOnTerminate = true;
    if (form != nullptr) ++form->live_workers;
}

CheckBoxThread::~CheckBoxThread() {
    if (form != nullptr) --form->live_workers;
}

void CheckBoxThread::Execute() {
    if (form == nullptr) return;
    box_count = 0;
    // Reset so that any early return reports nothing found, which puts the form back on the
    // driver-check timer with the insertion prompt.
    state_code = CheckFoundNothing;

    Sleep(300);
    std::int32_t count = 0;
    try {
        WUGetDeviceCount(&count);
    } catch (const abi::__forced_unwind&) {
        throw;  // a cancelled thread's unwind goes on
    } catch (...) {
        // The count keeps what it held; the check goes on.
    }
    box_count = count;
    Sleep(300);
    // With no WinUSB box the labels show Check at once, before the kernel driver is tried.
    if (box_count == 0) Synchronize([this] { ShowCheckLabels(); });

    if (InitDevice() == 0) {
        // A box on the kernel driver: the WinUSB count plays no part now.
        Sleep(500);
        form->driver_state = DriverKernelBox;
        state_code = CheckKernelDriverBox;
        Synchronize([this] { SyncShowDriverReady(); });
        return;
    }
    Sleep(1000);
    form->driver_state = DriverWinUsbOnly;

    // For zero or several boxes, ShowCheckLabels sets 253 only for two or more, so zero leaves
    // state 0.
    if (box_count != 1) {
        Synchronize([this] { ShowCheckLabels(); });
        return;
    }
    BoxVersionRecord record{};
    if (WUGeneral_GetVersion(record.mcu_device_id, record.mcu_sn, record.fw_version, record.bl_version, 1) == 0) {
        box_version = record;
        Synchronize([this] { SyncCompareVersions(); });
        return;
    }

    Sleep(1000);
    std::uint8_t device_id[4] = {0, 0, 0, 0};
    if (WUBL_ReadDeviceID(device_id, 1) == 0 && IsBootLoaderDeviceId(device_id)) {
        // Shown as both versions, which leaves the marker caption in the firmware label.
        std::memcpy(box_version.fw_version, device_id, 4);
        std::memcpy(box_version.bl_version, device_id, 4);
        Synchronize([this] { SyncShowBootLoaderBox(); });
        return;
    }
    Synchronize([this] { ShowCheckLabels(); });
}

void CheckBoxThread::ShowCheckLabels() {
    if (form == nullptr) return;
    form->lab_current_fw_version->SetCaption("Current FW Version:   Check");
    form->lab_current_bl_version->SetCaption("Current BL Version:   Check");
    if (box_count < 2) {
        form->lab_notes->SetCaption("");
        return;
    }
    form->lab_process->SetCaption(vcl::IntToStr(box_count) + " Pexavo Attached");
    form->lab_notes->SetCaption("Please Pull out " + vcl::IntToStr(static_cast<long long>(box_count) - 1) + " Pexavo");
    // 253 lies in the keep-checking range, so the driver-check timer runs again rather than the
    // box-count timer.
    state_code = CheckSeveralBoxes;
}

void CheckBoxThread::SyncShowDriverReady() {
    if (form == nullptr) return;
    form->lab_process->SetCaption("Init Box Driver Success");
}

void CheckBoxThread::SyncShowBootLoaderBox() {
    if (form == nullptr) return;
    form->lab_notes->SetCaption("");
    form->lab_current_fw_version->SetCaption("Current FW Version:  " + FormatVersionText(box_version.fw_version));
    form->lab_current_bl_version->SetCaption("Current BL Version:  " + FormatVersionText(box_version.bl_version));
    form->lab_process->SetCaption("Update New Version");
    if (!form->UpdateRunning()) form->btn_update_fw->SetEnabled(true);
    state_code = CheckUpdateOffered;
}

void CheckBoxThread::SyncCompareVersions() {
    if (form == nullptr) return;
    form->lab_notes->SetCaption("");
    switch (ShowAndCompareVersions(form, box_version, "Current BL Version:  ")) {
        case CompareOutcome::Older: state_code = CheckUpdateOffered; break;
        case CompareOutcome::Latest: state_code = CheckVersionsLatest; break;
        // When nothing was compared, state_code stays 0 and the driver check starts over.
        case CompareOutcome::NotCompared: break;
    }
}
