// Placeholder Targets until the model of the MCU registers, the I2C bus and
// the target chips lands in targets.cpp: it knows no command, so every request
// of the families 0x01..0x05 is answered with status 0x01 (unknown command).
// Delete this file together with landing targets.cpp.
#include "pexavo/sim/targets.h"

namespace sim {

Targets::Targets() = default;
Targets::~Targets() = default;

TargetReply Targets::handle(const std::uint8_t*, std::size_t) {
    TargetReply reply;
    reply.status = 0x01;
    return reply;
}

}  // namespace sim
