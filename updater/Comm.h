// Unit Comm: the Intel HEX reader and the count of a setup class's devices.
#pragma once

#include <cstdint>
#include <string>

#include "pexavo/platform/win32.h"

// Fills `image` (image_size bytes) from the Intel HEX file at `path`. Returns
// the number of data bytes stored, -1 or -2 for an unreadable or cut file, or
// 0x9000 + the byte sum of the first data record whose checksum fails.
std::int32_t ReadIntelHexFile(const std::string& path, std::uint32_t image_size, std::uint8_t* image);

// The same read with its outcome spelt out. A file may hold 0x9001 to 0x90FF
// data bytes, so the number alone cannot tell a checksum failure from a count;
// `checksum_failed` does. `code` is what ReadIntelHexFile returns.
struct IntelHexReadResult {
    std::int32_t code = 0;
    bool checksum_failed = false;
    // The read failed: nothing stored, a negative code, or a checksum failure.
    bool Failed() const { return checksum_failed || code <= 0; }
};
IntelHexReadResult ReadIntelHexFileChecked(const std::string& path, std::uint32_t image_size, std::uint8_t* image);

// The number of devices SetupAPI lists for the setup class with these flags.
std::int32_t CountClassDevices(const GUID& setup_class, DWORD flags);
