// The box-check worker: looks for a box on WinUSB and through the kernel
// driver, and shows what it found.
#pragma once

#include <cstdint>
#include <string>

#include "BoxVersionRecord.h"
#include "pexavo/forms.h"

class TUpdateFW;

// `state_code`: the outcome of a check, which chooses the next timer.
enum CheckState : std::int32_t {
    CheckFoundNothing = 0,
    CheckKernelDriverBox = 1,
    CheckSeveralBoxes = 253,
    CheckVersionsLatest = 254,
    CheckUpdateOffered = 255,
};
// 251 to 254 keep the box check running (251 and 252 are never set).
constexpr std::int32_t CheckGoesOnFrom = 251;
constexpr std::int32_t CheckGoesOnTo = CheckVersionsLatest;
inline bool CheckGoesOn(std::int32_t state) { return state >= CheckGoesOnFrom && state <= CheckGoesOnTo; }

class CheckBoxThread : public vcl::TThread {
public:
    CheckBoxThread(bool create_suspended, TUpdateFW* form);
    ~CheckBoxThread() override;

    TUpdateFW* form;
    std::string status_text;
    std::int32_t state_code = CheckFoundNothing;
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
