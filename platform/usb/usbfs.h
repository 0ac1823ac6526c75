// The real USB bus: boxes found in sysfs and reached through usbfs.
#pragma once

#include <memory>

#include "pexavo/platform/devices.h"

namespace platform {

std::shared_ptr<UsbBus> makeUsbfsBus();

}  // namespace platform
