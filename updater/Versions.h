// Version texts, configured versions and the lower-byte scan.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using VersionBytes = std::array<std::uint8_t, 4>;

// "1E954100" for 1E 95 41 00: two upper-case digits per byte, first byte first.
std::string FormatVersionText(const std::uint8_t* bytes);
// The 4 bytes of a configured text: pair j read as "0x" + the pair, 0 when that is no number.
VersionBytes ParseConfiguredVersion(const std::string& text);
// Both configured texts non-empty and 8 characters long once trimmed.
bool ConfiguredVersionsUsable(const std::string& firmware, const std::string& bootloader);

// The outcome of the lower-byte scan over positions 0 to 3: the first
// position at which a box byte is below the configured byte, with a flag for
// each part that is lower there (both may be set). A higher byte never ends
// the scan. `position` is -1 when no byte is lower. A box part whose version
// reads FF FF FF FF (erased flash: a write that was cut short) is lower at
// position 0, whatever is configured.
constexpr int NoLowerByte = -1;
struct LowerByteScan {
    int position = NoLowerByte;
    bool firmware_lower = false;
    bool bootloader_lower = false;
    bool Older() const { return position != NoLowerByte; }
};
LowerByteScan ScanLowerBytes(const std::uint8_t* box_firmware, const std::uint8_t* box_bootloader,
                             const VersionBytes& firmware, const VersionBytes& bootloader);
// The first position at which `box` is below `configured`, or -1: the scan of
// one part alone (the boot-loader check of the update); 0 for an erased version.
int FirstLowerByte(const std::uint8_t* box, const VersionBytes& configured);

// The marker caption of a box shown answering only in its boot-loader.
constexpr const char* MarkerCaption = "Current FW Version:  1E954100";
