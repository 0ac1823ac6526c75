// The box-check worker: looks for a box on WinUSB and through the kernel
// driver, and shows what it found.
#pragma once

#include <cstdint>
#include <string>

#include "BoxVersionRecord.h"
#include "pexavo/forms.h"

class TUpdateFW;

class CheckBoxThread : public vcl::TThread {
public:
    CheckBoxThread(bool create_suspended, TUpdateFW* form);
    ~CheckBoxThread() override;

    TUpdateFW* form;
    std::string status_text;
    // 0 nothing to watch, 1 a kernel-driver box, 253 several boxes,
    // 254 versions latest, 255 update offered.
    std::int32_t state_code = 0;
    std::int32_t box_count = 0;
    BoxVersionRecord box_version{};

    // User-interface thread, through synchronous calls.
    void ShowCheckLabels();
    void SyncShowDriverReady();
    void SyncShowBootLoaderBox();
    void SyncCompareVersions();

    using vcl::TThread::Synchronize;

protected:
    void Execute() override;
};
