/*
 * Counts the attached boxes again on a worker thread and, when exactly one is found, reads its
 * firmware and boot-loader versions for the main window. Execute picks the reading path from the
 * form's driver_state and the two counts. The read methods run on the worker, and every label
 * change happens in a Sync method run through Synchronize. box_count, box_version and status_text
 * carry results from the worker to those methods, and box_count also goes to the form's completion
 * handler. Each instance counts itself in the form's live_workers for its lifetime.
 */
#include "BoxReadingThread.h"

#include <cxxabi.h>
#include <cstdint>
#include <cstring>

#include "QxUpdateFW.h"
#include "VersionCompare.h"
#include "Versions.h"
#include "pexavodrv.h"
#include "pexavowin.h"

namespace {

// A count from a library; an exception leaves it as it was.
template <class Call>
std::int32_t CountBoxes(Call call) {
    // Starts at zero, so a call that throws reports no boxes.
    std::int32_t count = 0;
    try {
        call(&count);
    } catch (const abi::__forced_unwind&) {
        throw;  // a cancelled thread's unwind goes on
    } catch (...) {
    }
    return count;
}

}  // namespace

BoxReadingThread::BoxReadingThread(bool create_suspended, TUpdateFW* form_)
    : vcl::TThread(create_suspended), form(form_) {
    // With FreeOnTerminate set, the object deletes itself once it ends, so the form reads
    // box_count in its OnTerminate handler.
    FreeOnTerminate = true;
    // Paired with the decrement in the destructor, so live_workers counts the workers not yet
    // deleted.
    if (form != nullptr) ++form->live_workers;
}

BoxReadingThread::~BoxReadingThread() {
    if (form != nullptr) --form->live_workers;
}

void BoxReadingThread::Execute() {
    Sleep(200);
    // Reset first so that an early return on a null form leaves 0, which the completion handler
    // shows as no box attached and uses to disable the update button.
    box_count = 0;
    if (form == nullptr) return;
    const std::int32_t winusb_count = CountBoxes([](std::int32_t* c) { WUGetDeviceCount(c); });

    if (form->driver_state == DriverKernelBox) {
        const std::int32_t kernel_count = CountBoxes([](std::int32_t* c) { GetDeviceCount(c); });
        const long long sum = static_cast<long long>(winusb_count) + kernel_count;
        // Clamps the sum into the int32 range; for example 1 WinUSB box and 1 kernel box give 2,
        // which is not 1 and so shows the Check labels.
        box_count = sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(sum));
        if (box_count != 1) {
            Synchronize([this] { SyncShowNoBox(); });
            return;
        }
        // With exactly one box, it is on the kernel driver when kernel_count is nonzero (0 WinUSB
        // + 1 kernel), otherwise on WinUSB.
        if (kernel_count != 0)
            ReadKernelBoxVersion(1);
        else
            ReadWinUsbBoxVersion(1);
        return;
    }

    box_count = winusb_count;
    if (box_count == 1)
        ReadWinUsbBoxVersion(1);
    else
        Synchronize([this] { SyncShowNoBox(); });
}

void BoxReadingThread::ReadKernelBoxVersion(std::uint16_t device_index) {
    if (form == nullptr) return;
    Sleep(200);
    BL_RunFW(device_index);
    Sleep(2000);
    BoxVersionRecord record{};
    if (General_GetVersion(record.mcu_device_id, record.mcu_sn, record.fw_version, record.bl_version, device_index) ==
        0) {
        box_version = record;
        Synchronize([this] { SyncOfferUpdate(); });
        return;
    }
    Sleep(200);
    BL_Run(device_index);
    Sleep(2000);
    std::uint8_t device_id[4] = {0, 0, 0, 0};
    if (BL_ReadDeviceID(device_id, device_index) == 0 && IsBootLoaderDeviceId(device_id)) {
        std::memcpy(box_version.fw_version, device_id, 4);
        std::memcpy(box_version.bl_version, device_id, 4);
        Synchronize([this] { SyncOfferUpdate(); });
        return;
    }
    status_text = "Get Error Version";
    Synchronize([this] { SyncShowStatus(); });
}

void BoxReadingThread::ReadWinUsbBoxVersion(std::uint16_t device_index) {
    if (form == nullptr) return;
    Sleep(200);
    // Every re-read tells the box to start its firmware.
    WUBL_RunFW(device_index);
    Sleep(2000);
    BoxVersionRecord record{};
    if (WUGeneral_GetVersion(record.mcu_device_id, record.mcu_sn, record.fw_version, record.bl_version,
                             device_index) == 0) {
        box_version = record;
        Synchronize([this] { SyncCompareVersions(); });
        return;
    }
    // The bytes decide, not the result.
    std::uint8_t device_id[4] = {0, 0, 0, 0};
    WUBL_ReadDeviceID(device_id, device_index);
    if (IsBootLoaderDeviceId(device_id)) {
        bool shown_as_bootloader_box = false;
        // Synchronize waits for the lambda to finish, so the reference to the local flag stays
        // valid.
        Synchronize([this, &shown_as_bootloader_box] {
            shown_as_bootloader_box = form->ShowsBootLoaderMarker();
        });
        // The earlier offer for this boot-loader box stands.
        if (shown_as_bootloader_box) return;
    }
    status_text = "Get Error Version";
    Synchronize([this] { SyncShowStatus(); });
}

void BoxReadingThread::SyncShowStatus() {
    if (form == nullptr) return;
    form->lab_process->SetCaption(status_text);
}

void BoxReadingThread::SyncOfferUpdate() {
    if (form == nullptr) return;
    // A box on the kernel driver, or in its boot-loader, is offered the update without a compare.
    form->lab_current_fw_version->SetCaption("Current FW Version:  " + FormatVersionText(box_version.fw_version));
    form->lab_current_bl_version->SetCaption("Current BL Version:   " + FormatVersionText(box_version.bl_version));
    form->lab_process->SetCaption("Update New Version");
    if (!form->UpdateRunning()) form->btn_update_fw->SetEnabled(true);
}

void BoxReadingThread::SyncCompareVersions() {
    if (form == nullptr) return;
    ShowAndCompareVersions(form, box_version, "Current BL Version:   ");
}

void BoxReadingThread::SyncShowNoBox() {
    if (form == nullptr) return;
    // The box is marked lost only when no WinUSB box is found in the WinUSB-only state; the
    // box-count timer then goes back to the driver check.
    if (box_count == 0 && form->driver_state == DriverWinUsbOnly) form->driver_state = DriverBoxLost;
    form->lab_current_bl_version->SetCaption("Current BL Version:   Check");
    form->lab_current_fw_version->SetCaption("Current FW Version:   Check");
}
