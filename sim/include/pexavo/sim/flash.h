// The box's memories and how their contents tell what the box runs.
//
// Flash is 64 KB, addressed 0x0000..0xFFFF. The lower half is the
// application section (the firmware), the upper half the boot section (the
// boot-loader):
//
//   0x0000..0x0001  firmware present unless both bytes read FF FF
//   0x7FFB          firmware interface marker: KernelDriverMarker (0x4B) means
//                   the firmware is the older one that is reached only through
//                   the kernel driver, any other value a WinUSB firmware
//   0x7FFC..0x7FFF  fw_version, as General command 0 reports it
//   0x80FB          boot-loader interface marker, the same meaning for the
//                   boot-loader the box starts in
//   0x80FC..0x80FF  bl_version, as General command 0 reports it
//
// Each version lies in the piece its writer writes last: the firmware's in the
// top 1 KB block (blocks are written upwards), the boot-loader's in the page at
// 0x8000 (written after every other page). A write cut short leaves the old
// version (or an erased one, FF FF FF FF) beside the new code, never a new
// version over old or missing code.
//
// Versions are read from flash whenever they are asked for, so a box reports
// a new version as soon as the bytes are written, without a restart. The
// boot-loader's behaviour itself does not depend on the flash: only the
// version and marker bytes do.
//
// EEPROM is 4 KB (addresses wrap at its size) and the device ID memory unit
// holds the three device-ID bytes (reads beyond them give FF).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pexavo/sim/api.h"

namespace sim {

constexpr std::size_t FlashSize = 0x10000;
constexpr std::size_t EepromSize = 0x1000;
constexpr std::size_t FlashPageSize = 0x100;
constexpr std::size_t DeviceIdSize = 3;

constexpr std::uint32_t ApplicationStart = 0x0000;
constexpr std::uint32_t ApplicationEnd = 0x7FFF;  // inclusive
constexpr std::uint32_t BootSectionStart = 0x8000;
constexpr std::uint32_t BootSectionEnd = 0xFFFF;  // inclusive

constexpr std::uint32_t FirmwarePresentAddress = 0x0000;
constexpr std::uint32_t FirmwareMarkerAddress = 0x7FFB;
constexpr std::uint32_t FirmwareVersionAddress = 0x7FFC;
constexpr std::uint32_t BootLoaderMarkerAddress = 0x80FB;
constexpr std::uint32_t BootLoaderVersionAddress = 0x80FC;
constexpr std::uint8_t KernelDriverMarker = 0x4B;

// Memory units of the block protocol.
enum class MemoryUnit : std::uint8_t { Flash = 0, Eeprom = 1, DeviceId = 2 };

using Version = std::array<std::uint8_t, 4>;
using DeviceId = std::array<std::uint8_t, DeviceIdSize>;
// A whole flash (or a 64 KB image of one), FF where nothing is programmed.
using Image = std::vector<std::uint8_t>;

// An erased flash: 64 KB of FF.
PEXAVO_SIM_API Image erasedImage();

// A firmware image as the updater's HEX files give one: FF everywhere except
// code in the application section (from 0x0000, a pattern that depends on the
// version so that two versions differ in their code too, leaving some 1 KB
// blocks all FF) and the last block, which holds the marker and `version`.
PEXAVO_SIM_API Image makeFirmwareImage(const Version& version, bool kernelDriver = false);

// A boot-loader image: FF everywhere except code in the boot section (from
// 0x8000 and in the top page 0xFF00, a version-dependent pattern, the pages
// between all FF), with the marker and `version` at the end of the first page.
// Nothing below 0x8000.
PEXAVO_SIM_API Image makeBootLoaderImage(const Version& version, bool kernelDriver = false);

// The flash of a box that was programmed with both images on an erased chip:
// every byte is the AND of the two (an image's FF bytes leave the other's).
PEXAVO_SIM_API Image combineImages(const Image& firmware, const Image& bootLoader);

// The image as an Intel HEX file, the form the updater loads: a data record
// (type 00, 16-bit address) for every 16-byte line that is not all FF, then
// the end-of-file record; lines end in CR LF.
PEXAVO_SIM_API std::string intelHex(const Image& image);

// What a flash (or image) declares, read from the places above.
PEXAVO_SIM_API bool holdsFirmware(const Image& flash);
PEXAVO_SIM_API Version firmwareVersionOf(const Image& flash);
PEXAVO_SIM_API Version bootLoaderVersionOf(const Image& flash);
PEXAVO_SIM_API bool firmwareUsesKernelDriver(const Image& flash);
PEXAVO_SIM_API bool bootLoaderUsesKernelDriver(const Image& flash);

// "01020304" -> {1, 2, 3, 4}; throws std::invalid_argument unless the text
// is exactly 2 * N hexadecimal digits.
PEXAVO_SIM_API std::vector<std::uint8_t> parseHex(const std::string& text);
PEXAVO_SIM_API Version parseVersion(const std::string& text);

}  // namespace sim
