// The flash writers: the firmware image through the box's boot-loader, over
// pexavowin or pexavodrv, and the boot-loader image through its running
// firmware, every block and page read back.
#pragma once

#include <cstdint>

class TUpdateFW;

// Beside their own result codes the writers refuse an image that was not
// loaded from its file, and the firmware writers fail when a block never
// verified in its 16 tries.
enum FirmwareWriteResult : std::int32_t {
    FirmwareWritten = 0,
    DeviceIdUnread = 1,
    DeviceIdRefused = 3,
    NotOneBox = 4,  // WinUSB only: not exactly one box after the reset
    EraseFailed = 5,
    WriteBlockNotVerified = 6,
    WriteImageNotLoaded = 7,
    // The box back from the reset is not the one the update chose; nothing was erased.
    WriteOtherBox = 8,
};
enum BootLoaderWriteResult : std::int32_t {
    BootLoaderWritten = 0,
    BootLoaderPageFailed = 1,  // a page failed all its tries
    BootLoaderImageNotLoaded = WriteImageNotLoaded,
};
enum PageWriteResult : std::int32_t { PageWritten = 0, PageWriteFailed = 1, PageReadFailed = 2, PageDiffers = 3 };

// The update a writer runs in, as the writer sees it: the one way every
// writer shows its progress (on the user-interface thread), where the WinUSB
// firmware writer keeps each library result, and whether the box back from a
// restart is the one the update chose. The update worker is one; the form
// holds the running one for the writers that take the form.
class WriterHost {
public:
    virtual TUpdateFW* Form() const = 0;
    virtual void ShowProgress(std::int32_t value) = 0;
    virtual void KeepResult(std::int32_t result) = 0;
    virtual bool SameBoxOnWinUsb() const = 0;
    virtual bool SameBoxOnKernelDriver() const = 0;

protected:
    ~WriterHost() = default;
};

std::int32_t WriteFirmwareWinUsb(WriterHost* worker, std::uint16_t device_index);
std::int32_t WriteFirmwareKernel(TUpdateFW* form);
std::int32_t WriteBootLoaderWinUsb(TUpdateFW* form);
std::int32_t WriteBootLoaderPage(TUpdateFW* form, std::uint16_t address, const std::uint8_t* page);
