// The worker of one update.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pexavo/forms.h"
#include "pexavo/platform/win32.h"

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

    // Whether the one box the library concerned lists after a restart is the
    // box this update writes: the instance of its interface path is the one
    // it had when the update chose it. True while no instance is known (a
    // writer run on its own).
    bool SameBoxOnWinUsb() const;
    bool SameBoxOnKernelDriver() const;

    using vcl::TThread::Synchronize;

protected:
    void Execute() override;

private:
    // The roads of Execute; each true when the boot-loader check follows.
    bool KernelDriverRoad();
    bool WinUsbRoad();
    void BootLoaderCheck();
    // The firmware written through the kernel driver and the wait for the box
    // to come back on WinUSB; true when the boot-loader check follows.
    bool WriteThroughKernelDriver();
    // Another box came back in the place of the one being written.
    void EndOnAnotherBox();

    // What tells the box being written from another: the instance in its
    // interface path, taken when the update chose it (empty: unknown), and its
    // serial number, once a version read gave one.
    std::string box_instance;
    bool box_serial_known = false;
    std::array<std::uint8_t, 11> box_serial{};
    void RememberInstance(const GUID& interface_class);
    void RememberSerial(const std::uint8_t* mcu_sn);
    bool SameSerial(const std::uint8_t* mcu_sn) const;
    // The firmware label's caption, read on the user-interface thread.
    std::string FirmwareLabelCaption();
};
