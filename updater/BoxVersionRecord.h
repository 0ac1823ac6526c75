// The box's version record as General command 0 returns it, and the device
// ID a box answering only in its boot-loader reports instead.
#pragma once

#include <cstdint>

struct BoxVersionRecord {
    std::uint8_t mcu_device_id[3];
    std::uint8_t mcu_sn[11];
    std::uint8_t fw_version[4];
    std::uint8_t bl_version[4];
};

// 1E 95 41: the boot-loader's device ID, which the watchers and the update
// take as the sign of a box that answers only in its boot-loader.
inline bool IsBootLoaderDeviceId(const std::uint8_t* id) {
    return id[0] == 0x1E && id[1] == 0x95 && id[2] == 0x41;
}
