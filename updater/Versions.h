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

// The marker caption of a box shown answering only in its boot-loader.
constexpr const char* MarkerCaption = "Current FW Version:  1E954100";
