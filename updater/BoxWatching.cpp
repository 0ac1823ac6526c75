// The two watch timers of the main window and the completion handlers of
// their workers: which timer runs next.
#include "BoxReadingThread.h"
#include "CheckBoxThread.h"
#include "QxUpdateFW.h"

void TUpdateFW::CnTimerDriverCheckTimer(vcl::TObject* /*sender*/) {
    CnTimerDriverCheck->SetEnabled(false);
    // No check runs beside an update; its completion handler arms a timer again.
    if (UpdateRunning()) return;
    Sleep(200);
    lab_process->Font.SetColor(vcl::clPurple);
    auto* check = new CheckBoxThread(true, this);
    check->OnTerminate = [this](vcl::TObject* sender) {
        --watchers_pending;
        CheckBoxThreadTerminated(sender);
    };
    ++watchers_pending;
    check->Start();
}

void TUpdateFW::CheckBoxThreadTerminated(vcl::TObject* sender) {
    auto* check = dynamic_cast<CheckBoxThread*>(sender);
    if (check == nullptr) return;
    const std::int32_t state = check->state_code;
    if (state == CheckFoundNothing) {
        lab_process->SetCaption("Wait Pexavo Insertion");
        CnTimerDriverCheck->SetEnabled(true);
    } else if (CheckGoesOn(state)) {
        CnTimerDriverCheck->SetEnabled(true);
    } else {
        CnTimerBoxCount->SetEnabled(true);
    }
}

void TUpdateFW::CnTimerBoxCountTimer(vcl::TObject* /*sender*/) {
    lab_process->Font.SetColor(vcl::clBlack);
    CnTimerBoxCount->SetEnabled(false);
    if (driver_state == DriverBoxLost) {
        // The box was lost: look for one again.
        driver_state = DriverWinUsbOnly;
        CnTimerDriverCheck->SetEnabled(true);
        return;
    }
    // An update that left the box on other versions than the settings name
    // is not run again by itself: the box is only read again.
    if (btn_update_fw->Enabled() && auto_update != 0 && !AutomaticUpdateHeld()) {
        btn_update_fwClick(nullptr);
        return;
    }
    if (!UpdateRunning()) {
        auto* reading = new BoxReadingThread(true, this);
        reading->OnTerminate = [this](vcl::TObject* sender) {
            --watchers_pending;
            BoxReadingThreadTerminated(sender);
        };
        ++watchers_pending;
        reading->Start();
    }
    // Otherwise an update runs and the timer stays off until it has ended.
}

void TUpdateFW::BoxReadingThreadTerminated(vcl::TObject* sender) {
    auto* reading = dynamic_cast<BoxReadingThread*>(sender);
    if (reading == nullptr) return;
    const std::int32_t count = reading->box_count;
    if (count == 1) {
        lab_notes->SetCaption("");
    } else if (count >= 2) {
        lab_process->SetCaption(vcl::IntToStr(count) + " Pexavo Attached");
        lab_notes->SetCaption("Please Pull out " + vcl::IntToStr(static_cast<long long>(count) - 1) + " Pexavo");
        btn_update_fw->SetEnabled(false);
    } else {
        lab_process->SetCaption(vcl::IntToStr(count) + " Pexavo Attached");
        lab_notes->SetCaption("");
        btn_update_fw->SetEnabled(false);
    }
    CnTimerBoxCount->SetEnabled(true);
}
