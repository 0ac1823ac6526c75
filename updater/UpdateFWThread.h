// The worker of one update.
#pragma once

#include <cstdint>
#include <string>

#include "pexavo/platform/forms.h"

class TUpdateFW;

class UpdateFWThread : public vcl::TThread {
public:
    UpdateFWThread(bool create_suspended, TUpdateFW* form);
    ~UpdateFWThread() override;

    TUpdateFW* form;
    std::string status_text;
    std::int32_t last_result = 0;
    std::int32_t progress = 0;

    void SyncShowStatus();
    void SyncShowProgress();
    void SyncDisableUpdateButton();
    // Status text, then SyncShowStatus through a synchronous call.
    void ShowStatus(const std::string& text);
    // A dialog on the user-interface thread; the worker waits until it is closed.
    void Dialog(const std::string& text);
    void ShowProgress(std::int32_t value);

    using vcl::TThread::Synchronize;

protected:
    void Execute() override;

private:
    // The roads of Execute; each true when the boot-loader check follows.
    bool KernelDriverRoad();
    bool WinUsbRoad();
    void BootLoaderCheck();
    // The firmware label's caption, read on the user-interface thread.
    std::string FirmwareLabelCaption();
};
