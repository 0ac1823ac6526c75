// Unit Comm: the Intel HEX reader and the count of a setup class's devices.
#pragma once

#include <cstdint>
#include <string>

#include "pexavo/platform/win32.h"

// Fills `image` (image_size bytes) from the Intel HEX file at `path`. Returns
// the number of data bytes stored, -1 or -2 for an unreadable or cut file, or
// 0x9000 + the byte sum of the first data record whose checksum fails.
std::int32_t ReadIntelHexFile(const std::string& path, std::uint32_t image_size, std::uint8_t* image);

// The number of devices SetupAPI lists for the setup class with these flags.
std::int32_t CountClassDevices(const GUID& setup_class, DWORD flags);
