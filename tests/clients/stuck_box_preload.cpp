// Preloaded into a program: a box whose transfers never come back is on the
// bus from the start. The first transfer that hangs writes "stuck" as a line
// of its own on standard output, so that whoever started the program knows.
#include <unistd.h>

#include <memory>

#include "plugged.h"

namespace {

class TellingStuckDevice : public testing_support::StuckDevice {
public:
    bool controlTransfer(const std::uint8_t* setup, std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override {
        if (!told.exchange(true)) {
            static const char line[] = "\nstuck\n";
            [[maybe_unused]] const auto written = write(STDOUT_FILENO, line, sizeof line - 1);
        }
        return StuckDevice::controlTransfer(setup, data, length, moved);
    }
    std::atomic<bool> told{false};
};

__attribute__((constructor)) void plugStuckBox() {
    platform::DeviceTree::instance().plug(testing_support::BoxGuid, testing_support::stubBoxPath("A"),
                                          std::make_shared<TellingStuckDevice>());
}

}  // namespace
