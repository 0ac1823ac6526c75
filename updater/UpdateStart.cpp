// The start of an update on the user-interface thread, by the update button
// or by the automatic update, and its end there when the worker has run.
#include "QxUpdateFW.h"
#include "UpdateFWThread.h"

namespace {

const char* const LongWarning =
    "a. forbid to pull out pexavo in updating\r\n"
    "\t\t\t\t\t\t\t\tb. Current operating system version does not belong to Windows 10\r\n"
    "\t\t\t\t\t\t\t\t   1.Update FW may have an error timeout\r\n"
    "\t\t\t\t\t\t\t\t   2.try install winusb driver manually\r\n"
    "\t\t\t\t\t\t\t\t   and Try again after installing the driver";
const char* const ShortWarning = "a. forbid to pull out pexavo in updating\r\n";

}  // namespace

void TUpdateFW::btn_update_fwClick(vcl::TObject* sender) {
    // An image that was not filled from its file has no defined content and
    // must never reach the box: load again, and start nothing when that fails.
    if (!firmware_loaded || !bootloader_loaded) {
        // The user's own click (the button is the sender; the automatic start
        // passes none) is told again what is wrong with a file.
        if (sender != nullptr) {
            firmware_failure.reset();
            bootloader_failure.reset();
        }
        if (LoadFirmwareImages() != ImagesLoaded) {
            // The offer is withdrawn until a watcher makes it again, so an
            // automatic update does not retry at every tick.
            btn_update_fw->SetEnabled(false);
            // Watching goes on: a worker that runs now re-arms its timer when
            // it ends, and a timer that runs goes on; only when neither does
            // (the box-count tick that started this) is a timer armed here.
            if (!CnTimerDriverCheck->Enabled() && !CnTimerBoxCount->Enabled() && watchers_pending == 0)
                ArmWatchTimer();
            return;
        }
    }

    // The user's click, or an automatic start that nothing holds.
    unmatched_box.reset();
    if (auto_update == 0) {
        const bool before_windows_8 = os_version_info.dwMajorVersion <= 6u && os_version_info.dwMinorVersion <= 1u;
        vcl::MessageDlgPos(before_windows_8 ? LongWarning : ShortWarning, vcl::TMsgDlgType::mtWarning, vcl::mbOK, 0,
                           Left + 30, Top + 80);
    }
    CnTimerDriverCheck->SetEnabled(false);
    CnTimerBoxCount->SetEnabled(false);
    btn_update_fw->SetEnabled(false);
    btn_update_fw->SetCaption(LoadingCaption);
    ProgressBar1->SetPosition(0);
    Sleep(200);

    auto* worker = new UpdateFWThread(true, this);
    worker->FreeOnTerminate = true;
    worker->OnTerminate = [this](vcl::TObject* finished) { UpdateThreadTerminated(finished); };
    worker->Start();
}

void TUpdateFW::UpdateThreadTerminated(vcl::TObject* sender) {
    if (const auto* update = dynamic_cast<const UpdateFWThread*>(sender); update != nullptr && update->versions_unmatched)
        unmatched_box = update->BoxInstance();
    lab_process->SetCaption("Ready to Update");
    btn_update_fw->SetCaption(UpdateCaption);
    ArmWatchTimer();
    // A close asked for during the update happens now that the box is written.
    if (close_when_updated) {
        close_when_updated = false;
        Close();
    }
}
