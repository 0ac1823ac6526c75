// The box's MCU register space, its I2C bus and the ISP, C2 and PDI target
// chips: everything behind the framed families 0x01..0x05. A box in its
// firmware hands every framed request of those families to its Targets and
// frames the answer (family echo, command echo, status, data) itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pexavo/sim/api.h"

namespace sim {

struct TargetReply {
    std::uint8_t status = 0;
    std::vector<std::uint8_t> data;
};

class PEXAVO_SIM_API Targets {
public:
    Targets();
    ~Targets();
    Targets(const Targets&) = delete;
    Targets& operator=(const Targets&) = delete;

    // One framed request of family 0x01..0x05; `request` is the whole OUT data
    // stage (byte 0 family, byte 1 command, ...). The box calls it under its
    // own lock, so calls never overlap.
    TargetReply handle(const std::uint8_t* request, std::size_t length);
};

}  // namespace sim
