// Loading the firmware and boot-loader images from their Intel HEX files.
#include <algorithm>

#include "Comm.h"
#include "QxUpdateFW.h"

std::int32_t TUpdateFW::LoadFirmwareImages() {
    // Both files must be there before either image is touched.
    if (!vcl::FileExists(firmware_path)) {
        ShowStartDialog("Make sure Exist\r\n" + firmware_path);
        return 1;
    }
    if (!vcl::FileExists(bootloader_path)) {
        ShowStartDialog("Make sure Exist\r\n" + bootloader_path);
        return 1;
    }

    firmware_loaded = false;
    std::fill(firmware_image.begin(), firmware_image.end(), std::uint8_t{0xFF});
    if (ReadIntelHexFileChecked(firmware_path, static_cast<std::uint32_t>(firmware_image.size()), firmware_image.data())
            .Failed()) {
        ShowStartDialog("Open Firmware file failed");
        return 2;
    }
    firmware_loaded = true;

    bootloader_loaded = false;
    std::fill(bootloader_image.begin(), bootloader_image.end(), std::uint8_t{0xFF});
    if (ReadIntelHexFileChecked(bootloader_path, static_cast<std::uint32_t>(bootloader_image.size()),
                                bootloader_image.data())
            .Failed()) {
        ShowStartDialog("Open bootloader file failed");
        return 3;
    }
    bootloader_loaded = true;
    return 0;
}
