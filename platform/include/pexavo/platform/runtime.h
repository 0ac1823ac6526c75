// Process-wide services of the platform layer that have no Windows name:
// the time scale, the messages shown to the user, and the fatal stop of a
// library that cannot start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pexavo/platform/export.h"

namespace platform {

// Every wait and timer of the system and of the simulator runs scaled by this
// factor. It comes from the environment variable PEXAVO_TIME_SCALE (a positive
// decimal number, default 1 = real time) and may be changed by tests.
PEXAVO_PLATFORM_CXX double timeScale();
PEXAVO_PLATFORM_CXX void setTimeScale(double scale);
// A wait of `milliseconds` of system time, as real time under the scale.
PEXAVO_PLATFORM_CXX std::chrono::microseconds scaled(std::uint32_t milliseconds);
PEXAVO_PLATFORM_CXX void sleepScaled(std::uint32_t milliseconds);
// Called on the sleeping thread with the unscaled length of every wait that
// sleepScaled (and so Sleep) makes, before the wait; empty for none. Tests
// read the system's waits through it, whatever the scale.
PEXAVO_PLATFORM_CXX void setSleepObserver(std::function<void(std::uint32_t milliseconds)> observer);

// A message the system showed to the user (message box, simple message,
// dialog). On this platform it is printed to standard error and recorded.
struct ShownMessage {
    std::string kind;  // "MessageBox", "ShowMessage", ...
    std::string caption;
    std::string text;
    unsigned flags = 0;
    // Dialogs shown at a given screen position (top-left corner); others are centred.
    bool placed = false;
    int x = 0;
    int y = 0;
};

PEXAVO_PLATFORM_CXX void showMessage(const ShownMessage& message);
PEXAVO_PLATFORM_CXX std::vector<ShownMessage> shownMessages();
PEXAVO_PLATFORM_CXX void clearShownMessages();
// Called, on the showing thread, for every message shown; the message counts as
// closed by the user when the handler returns.
PEXAVO_PLATFORM_CXX void setMessageHandler(std::function<void(const ShownMessage&)> handler);

// A library whose start-up failed stops the process the way the dynamic loader
// stops a program whose library cannot start: the reason on standard error and
// exit status 127.
[[noreturn]] PEXAVO_PLATFORM_CXX void failLibraryStart(const std::string& library, const std::string& reason);

}  // namespace platform
