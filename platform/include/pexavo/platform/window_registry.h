// The windows of this process, as the window services of win32.h
// (IsWindowVisible, PostMessageA, SetForegroundWindow, BringWindowToTop) reach
// them, from this process or from any other process of the same user and
// session; requests of other users' processes are dropped. The window class
// library registers each window it gives a handle.
#pragma once

#include <cstddef>

#include "pexavo/platform/export.h"
#include "pexavo/platform/win32.h"

namespace platform {

// A window takes at most this many posted messages that wait for its
// user-interface thread; a post beyond them fails with
// ERROR_NOT_ENOUGH_QUOTA (1816), as a full message queue does.
inline constexpr std::size_t kMostPendingMessages = 64;

// What a window does when the window services address it. The calls come
// from any thread (the caller's, or the thread that receives them from other
// processes) and must not block for long.
class PEXAVO_PLATFORM_CXX WindowSink {
public:
    virtual ~WindowSink() = default;
    virtual bool windowVisible() = 0;
    // A posted message: to be queued for the window's user-interface thread.
    virtual void windowMessage(UINT message, WPARAM wparam, LPARAM lparam) = 0;
    // How many posted messages wait for the user-interface thread now; the
    // services post no more while kMostPendingMessages wait.
    virtual std::size_t windowPendingMessages() = 0;
    virtual void windowToForeground() = 0;
    virtual void windowToTop() = 0;
};

// Gives the window a handle: a non-zero 32-bit value unique on this machine
// while the window is registered, made of the process id and a counter.
PEXAVO_PLATFORM_CXX HWND registerWindow(WindowSink* sink);
// Once this returns, no call reaches the window's sink any more.
PEXAVO_PLATFORM_CXX void unregisterWindow(HWND window);

}  // namespace platform
