// Loading the firmware and boot-loader images from their Intel HEX files.
#include <sys/stat.h>

#include <algorithm>

#include "Comm.h"
#include "QxUpdateFW.h"

namespace {

using Stamp = TUpdateFW::FileStamp;

std::int64_t Nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

// The dialog of a failed file, unless it told this already about the file as
// it is now.
void ReportFailure(std::optional<Stamp>& last_failure, const Stamp& now, const std::string& text) {
    if (last_failure == now) return;
    last_failure = now;
    ShowStartDialog(text);
}

}  // namespace

Stamp TUpdateFW::StampOf(const std::string& path) {
    Stamp stamp;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return stamp;
    stamp.exists = true;
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.inode = static_cast<std::uint64_t>(status.st_ino);
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    stamp.modified_ns = Nanoseconds(status.st_mtim);
    stamp.changed_ns = Nanoseconds(status.st_ctim);
    return stamp;
}

std::int32_t TUpdateFW::LoadFirmwareImages() {
    // Taken before the reads: a file that changes while it is read counts as changed.
    const Stamp firmware_file = StampOf(firmware_path);
    const Stamp bootloader_file = StampOf(bootloader_path);
    firmware_stamp = firmware_file;
    bootloader_stamp = bootloader_file;

    // Both files must be there before either image is touched.
    if (!vcl::FileExists(firmware_path)) {
        ReportFailure(firmware_failure, firmware_file, "Make sure Exist\r\n" + firmware_path);
        return ImageFileMissing;
    }
    if (!vcl::FileExists(bootloader_path)) {
        ReportFailure(bootloader_failure, bootloader_file, "Make sure Exist\r\n" + bootloader_path);
        return ImageFileMissing;
    }

    firmware_loaded = false;
    std::fill(firmware_image.begin(), firmware_image.end(), std::uint8_t{0xFF});
    if (ReadIntelHexFileChecked(firmware_path, static_cast<std::uint32_t>(firmware_image.size()), firmware_image.data())
            .Failed()) {
        ReportFailure(firmware_failure, firmware_file, "Open Firmware file failed");
        return FirmwareFileBroken;
    }
    firmware_loaded = true;
    firmware_failure.reset();

    bootloader_loaded = false;
    std::fill(bootloader_image.begin(), bootloader_image.end(), std::uint8_t{0xFF});
    if (ReadIntelHexFileChecked(bootloader_path, static_cast<std::uint32_t>(bootloader_image.size()),
                                bootloader_image.data())
            .Failed()) {
        ReportFailure(bootloader_failure, bootloader_file, "Open bootloader file failed");
        return BootLoaderFileBroken;
    }
    bootloader_loaded = true;
    bootloader_failure.reset();
    return ImagesLoaded;
}
