// What names the Pexavo box to every layer: its ids on USB, the device
// interface classes it is offered under, and the setup class of its driver.
#pragma once

#include <cstdint>

#include "pexavo/platform/win32.h"

namespace platform {

inline constexpr std::uint16_t BoxVendorId = 0x04D8;
inline constexpr std::uint16_t BoxProductId = 0xED1E;
// The device field of a box's interface paths (the text between their first
// and second '#').
inline constexpr const char* BoxPathFilter = "vid_04d8&pid_ed1e";
// The device interface class of the box's WinUSB interface.
inline constexpr GUID BoxInterfaceGuid = {0x423980E8, 0xE1C8, 0x407C, {0x8D, 0x5E, 0xAA, 0xA9, 0xBF, 0xF3, 0x90, 0xE3}};
// The interface class under which the kernel driver offers a box that runs
// the older code.
inline constexpr GUID KernelDriverInterfaceGuid = {0x6B1F3A52, 0x0C94, 0x4E7D,
                                                   {0x9A, 0x38, 0x5D, 0x2E, 0x71, 0xC4, 0xB0, 0xA9}};
// The setup class of the WinUSB driver: its device count tells whether the
// driver is installed.
inline constexpr GUID WinUsbDriverSetupClass = {0x88BAE032, 0x5A81, 0x49F0,
                                                {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};

}  // namespace platform
