// The start of every thread that CreateThread makes, where such a thread can
// end without going back through the frames above it.
#pragma once

#include "pexavo/platform/win32.h"

namespace platform::detail {

// Runs `start(parameter)` and returns its result, or 0 when the thread left a
// client call whose library was unloaded meanwhile (see platform::callClient).
DWORD runThreadStart(LPTHREAD_START_ROUTINE start, LPVOID parameter);

}  // namespace platform::detail
