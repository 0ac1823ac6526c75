// The re-read worker: counts the boxes again and re-reads the one found.
#pragma once

#include <cstdint>
#include <string>

#include "BoxVersionRecord.h"
#include "pexavo/forms.h"

class TUpdateFW;

class BoxReadingThread : public vcl::TThread {
public:
    BoxReadingThread(bool create_suspended, TUpdateFW* form);
    ~BoxReadingThread() override;

    TUpdateFW* form;
    std::string status_text;
    // WinUSB boxes, plus the kernel driver's while driver_state is 1.
    std::int32_t box_count = 0;
    BoxVersionRecord box_version{};

    // Worker thread.
    void ReadKernelBoxVersion(std::uint16_t device_index);
    void ReadWinUsbBoxVersion(std::uint16_t device_index);

    // User-interface thread, through synchronous calls.
    void SyncShowStatus();
    void SyncOfferUpdate();
    void SyncCompareVersions();
    void SyncShowNoBox();

    using vcl::TThread::Synchronize;

protected:
    void Execute() override;
};
