// Writing the two images into a box, every block and page read back.
#include <algorithm>
#include <array>
#include <cstring>

#include "FlashWriters.h"
#include "QxUpdateFW.h"
#include "pexavodrv.h"
#include "pexavowin.h"

namespace {

// Firmware goes in 0x400-byte blocks from 0 up to FirmwareEnd, 32 blocks in all, and every block
// address fits the 16-bit address the library calls take.
constexpr std::uint32_t BlockSize = 0x400;
constexpr std::uint32_t FirmwareEnd = 0x8000;
constexpr std::uint32_t PageSize = 0x100;
constexpr std::uint32_t BootLoaderStart = 0x7000;
// The boot-loader loop runs from BootLoaderStart to LastPagePass inclusive in PageSize steps, 144
// pages, so it reads the image up to offset 0xFFFF.
constexpr std::uint32_t LastPagePass = 0xFF00;
// Written after every other page, whatever it holds.
constexpr std::uint32_t DeferredPage = 0x8000;
// Each firmware block and each boot-loader page gets up to this many write-and-read-back attempts
// before the writer gives up.
constexpr int Tries = 16;

// The images are filled with 0xFF before a HEX file is read into them, so a block or page that the
// file never set is still all 0xFF and is skipped.
bool AllErased(const std::uint8_t* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0xFF; });
}

// The box's three-byte device id must match these bytes, with two values allowed for the second
// one; any other id stops the write before the erase.
bool AcceptedDeviceId(const std::uint8_t* id) {
    return id[0] == 0x1E && (id[1] == 0x94 || id[1] == 0x95) && id[2] == 0x41;
}

// 10 at the start, +10 per block or page with 110 shown as 0, 100 at the end.
std::int32_t NextProgress(std::int32_t value) {
    // Traced from 10: 20, 30, … 100, then 110 becomes 0 and counting starts again at 10, so over
    // 32 blocks the bar wraps three times before the final 100.
    value += 10;
    return value == 110 ? 0 : value;
}

// Every progress value goes to the update the writer runs in; without one
// (a writer run on its own) it goes to the bar directly, on the
// user-interface thread all the same.
void ShowWriterProgress(WriterHost* host, TUpdateFW* form, std::int32_t value) {
    if (host != nullptr) {
        host->ShowProgress(value);
        return;
    }
    // Synchronize runs the lambda on the user-interface thread; ProcessMessages lets the bar
    // repaint while the writer keeps that thread busy.
    vcl::Application->Synchronize([form, value] {
        form->ProgressBar1->SetPosition(value);
        vcl::Application->ProcessMessages();
    });
}

// The library calls of one firmware writer.
struct FirmwareRoad {
    // The wait after the reset is in milliseconds, and count_boxes decides whether the device
    // count is checked after the reset.
    std::int32_t (*set_reset_flag)(std::uint16_t);
    std::int32_t (*reset)(std::uint16_t);
    std::uint32_t wait_after_reset;
    std::int32_t (*read_device_id)(std::uint8_t*, std::uint16_t);
    bool count_boxes;
    std::int32_t (*erase)(std::uint16_t);
    std::int32_t (*write)(std::uint16_t, std::uint16_t, const std::uint8_t*, std::uint16_t);
    std::int32_t (*read)(std::uint16_t, std::uint16_t, std::uint8_t*, std::uint16_t);
};

// pexavowin and pexavodrv may be stdcall on 32-bit hosts: wrap them in plain functions.
const FirmwareRoad WinUsbRoad = {
    [](std::uint16_t i) { return WUInternal_SetResetFlag(i); },
    [](std::uint16_t i) { return WUGeneral_ResetTestBoard(i); },
    2000,
    [](std::uint8_t* id, std::uint16_t i) { return WUBL_ReadDeviceID(id, i); },
    true,
    [](std::uint16_t i) { return WUBL_EraseFlash(i); },
    [](std::uint16_t a, std::uint16_t n, const std::uint8_t* d, std::uint16_t i) { return WUBL_WriteFlashBytes(a, n, d, i); },
    [](std::uint16_t a, std::uint16_t n, std::uint8_t* b, std::uint16_t i) { return WUBL_ReadFlashBytes(a, n, b, i); },
};

// The kernel driver road waits 1000 ms after the reset instead of 2000 and does not count boxes.
const FirmwareRoad KernelRoad = {
    [](std::uint16_t i) { return Internal_SetResetFlag(i); },
    [](std::uint16_t i) { return General_ResetTestBoard(i); },
    1000,
    [](std::uint8_t* id, std::uint16_t i) { return BL_ReadDeviceID(id, i); },
    false,
    [](std::uint16_t i) { return BL_EraseFlash(i); },
    [](std::uint16_t a, std::uint16_t n, const std::uint8_t* d, std::uint16_t i) { return BL_WriteFlashBytes(a, n, d, i); },
    [](std::uint16_t a, std::uint16_t n, std::uint8_t* b, std::uint16_t i) { return BL_ReadFlashBytes(a, n, b, i); },
};

// Each library result passes through `store`, which returns it unchanged, so a caller can keep
// every result without changing the flow. `same_box` is asked after the id check and before the
// erase.
template <class Show, class Store, class SameBox>
std::int32_t WriteFirmware(const FirmwareRoad& road, const std::uint8_t* image, std::uint16_t index, Show show,
                           Store store, SameBox same_box) {
    std::int32_t progress = 10;
    show(progress);

    // The reset flag makes the box restart in its boot-loader.
    road.set_reset_flag(index);
    // Between setting the flag and resetting, 50 ms pass.
    Sleep(50);
    road.reset(index);
    Sleep(road.wait_after_reset);

    std::uint8_t device_id[3] = {0, 0, 0};
    if (store(road.read_device_id(device_id, index)) != 0) return DeviceIdUnread;
    if (!AcceptedDeviceId(device_id)) return DeviceIdRefused;
    if (road.count_boxes) {
        std::int32_t count = 0;
        // This is only reached on the WinUSB road, the only one with count_boxes set, so the
        // WinUSB count call fits.
        WUGetDeviceCount(&count);
        if (count != 1) return NotOneBox;
    }
    // The box back from the reset must be the one the update chose before
    // anything of it is erased.
    if (!same_box()) return WriteOtherBox;
    if (store(road.erase(index)) != 0) return EraseFailed;

    std::array<std::uint8_t, BlockSize> read_back;
    read_back.fill(0xFF);
    for (std::uint32_t address = 0; address < FirmwareEnd; address += BlockSize) {
        const std::uint8_t* block = image + address;
        if (!AllErased(block, BlockSize)) {
            const auto at = static_cast<std::uint16_t>(address);
            bool verified = false;
            for (int attempt = 0; attempt < Tries && !verified; ++attempt) {
                // A failed write or read-back uses up one attempt, and `continue` goes straight to
                // the next one.
                if (store(road.write(at, BlockSize, block, index)) != 0) continue;
                Sleep(200);
                if (store(road.read(at, BlockSize, read_back.data(), index)) != 0) continue;
                verified = std::memcmp(read_back.data(), block, BlockSize) == 0;
                // A mismatch waits 100 ms before the next try. After 16 tries, `verified` stays
                // false.
                if (!verified) Sleep(100);
            }
            // A block that never verified leaves the firmware unusable: the
            // caller must not take it as written and start it.
            if (!verified) return WriteBlockNotVerified;
        }
        // Progress also advances for skipped erased blocks, so the bar moves once per block
        // address.
        progress = NextProgress(progress);
        show(progress);
    }
    show(100);
    return FirmwareWritten;
}

}  // namespace

// A null worker leaves `form` null and returns WriteImageNotLoaded, so the lambdas below only run
// with a non-null worker.
std::int32_t WriteFirmwareWinUsb(WriterHost* worker, std::uint16_t device_index) {
    TUpdateFW* form = worker == nullptr ? nullptr : worker->Form();
    if (form == nullptr || !form->firmware_loaded) return WriteImageNotLoaded;
    return WriteFirmware(
        WinUsbRoad, form->firmware_image.data(), device_index,
        [worker, form](std::int32_t value) { ShowWriterProgress(worker, form, value); },
        [worker](std::int32_t result) {
            // The worker keeps each result the write produces (id read, erase, each write and
            // read-back), in order.
            worker->KeepResult(result);
            return result;
        },
        [worker] { return worker->SameBoxOnWinUsb(); });
}

// The kernel writer takes its host from the form. With no update worker running, the same-box
// check is skipped and passes.
std::int32_t WriteFirmwareKernel(TUpdateFW* form) {
    if (form == nullptr || !form->firmware_loaded) return WriteImageNotLoaded;
    WriterHost* host = form->update_worker.load();
    return WriteFirmware(
        KernelRoad, form->firmware_image.data(), IndexOf(form->kernel_device_index),
        [host, form](std::int32_t value) { ShowWriterProgress(host, form, value); },
        [](std::int32_t result) { return result; },
        [host] { return host == nullptr || host->SameBoxOnKernelDriver(); });
}

// This makes one attempt. A page that reads back different waits 100 ms before PageDiffers is
// returned, so the caller's next try starts after that pause.
std::int32_t WriteBootLoaderPage(TUpdateFW* form, std::uint16_t address, const std::uint8_t* page) {
    if (form == nullptr || page == nullptr) return PageWriteFailed;
    const std::uint16_t index = IndexOf(form->winusb_device_index);
    if (WUFW_WriteFlashBytes(address, PageSize, page, index) != 0) return PageWriteFailed;
    Sleep(200);
    std::array<std::uint8_t, PageSize> read_back{};
    if (WUFW_ReadFlashBytes(address, PageSize, read_back.data(), index) != 0) return PageReadFailed;
    if (std::memcmp(read_back.data(), page, PageSize) != 0) {
        Sleep(100);
        return PageDiffers;
    }
    return PageWritten;
}

std::int32_t WriteBootLoaderWinUsb(TUpdateFW* form) {
    if (form == nullptr || !form->bootloader_loaded) return BootLoaderImageNotLoaded;
    const std::uint8_t* image = form->bootloader_image.data();
    // A page counts as written once one of its 16 attempts returns PageWritten.
    auto write_page = [form, image](std::uint32_t address) {
        for (int attempt = 0; attempt < Tries; ++attempt)
            if (WriteBootLoaderPage(form, static_cast<std::uint16_t>(address), image + address) == PageWritten) return true;
        return false;
    };

    WriterHost* host = form->update_worker.load();
    std::int32_t progress = 10;
    ShowWriterProgress(host, form, progress);
    for (std::uint32_t address = BootLoaderStart; address <= LastPagePass; address += PageSize) {
        // Erased pages are skipped without a progress step, unlike the firmware writer's skipped
        // blocks.
        if (AllErased(image + address, PageSize)) continue;
        // The deferred page is left out of the loop but still advances the bar. It is then written
        // below even when the image holds only 0xFF there.
        if (address != DeferredPage && !write_page(address)) return BootLoaderPageFailed;
        progress = NextProgress(progress);
        ShowWriterProgress(host, form, progress);
    }
    if (!write_page(DeferredPage)) return BootLoaderPageFailed;
    ShowWriterProgress(host, form, 100);
    return BootLoaderWritten;
}
