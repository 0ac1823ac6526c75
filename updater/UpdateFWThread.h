// The worker of one update.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "FlashWriters.h"
#include "pexavo/forms.h"
#include "pexavo/platform/win32.h"

class TUpdateFW;
struct BoxVersionRecord;

class UpdateFWThread : public vcl::TThread, public WriterHost {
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
    // Progress value, then SyncShowProgress through a synchronous call.
    void ShowProgress(std::int32_t value) override;
    TUpdateFW* Form() const override { return form; }
    void KeepResult(std::int32_t result) override { last_result = result; }

    // Whether the one box the library concerned lists after a restart is the
    // box this update writes: the instance of its interface path is the one
    // it had when the update chose it. True while no instance is known (a
    // writer run on its own).
    bool SameBoxOnWinUsb() const override;
    bool SameBoxOnKernelDriver() const override;

    // The update ended because the box, once written, reported other
    // versions than the settings name (or ran no firmware at all): writing it
    // again from the same files would end the same way.
    bool versions_unmatched = false;
    // The instance of the box this update chose (empty: not known).
    const std::string& BoxInstance() const { return box_instance; }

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

    // The firmware image went into the box in this update.
    bool firmware_written = false;
    // The parts written read as the settings name them; `box` null: the box
    // answers only in its boot-loader, so no firmware of it runs.
    bool VersionsAsNamed(const BoxVersionRecord& box, bool bootloader_written) const;
    // One line: what the box reports and what the settings name, and what to check.
    std::string UnmatchedVersionsText(const BoxVersionRecord* box, bool bootloader_written) const;
    void EndOnUnmatchedVersions(const BoxVersionRecord* box, bool bootloader_written);
    // After the attach wait: the box written, and no other, is on the kernel driver.
    bool StillOnKernelDriver();
    // After the run command: the box still answers only in its boot-loader.
    bool StaysInBootLoader(std::uint16_t index);

    // What tells the box being written from another: the instance in its
    // interface path, taken when the update chose it (empty: unknown), and its
    // serial number, once a version read gave one.
    std::string box_instance;
    bool box_serial_known = false;
    std::array<std::uint8_t, 11> box_serial{};
    void RememberInstance(const GUID& interface_class);
    void RememberSerial(const std::uint8_t* mcu_sn);
    bool SameSerial(const std::uint8_t* mcu_sn) const;
    // The form's ShowsBootLoaderMarker, asked on the user-interface thread.
    bool MarkerShown();
};
