// The windows of this process, as the window services of win32.h
// (IsWindowVisible, PostMessageA, SetForegroundWindow, BringWindowToTop) reach
// them, from this process or from any other process of the session. The
// window class library registers each window it gives a handle.
#pragma once

#include "pexavo/platform/win32.h"

#include "pexavo/platform/export.h"

namespace platform {

// What a window does when the window services address it. The calls come
// from any thread (the caller's, or the thread that receives them from other
// processes) and must not block for long.
class PEXAVO_PLATFORM_CXX WindowSink {
public:
    virtual ~WindowSink() = default;
    virtual bool windowVisible() = 0;
    // A posted message: to be queued for the window's user-interface thread.
    virtual void windowMessage(UINT message, WPARAM wparam, LPARAM lparam) = 0;
    virtual void windowToForeground() = 0;
    virtual void windowToTop() = 0;
};

// Gives the window a handle: a non-zero 32-bit value unique on this machine
// while the window is registered, made of the process id and a counter.
PEXAVO_PLATFORM_CXX HWND registerWindow(WindowSink* sink);
// Once this returns, no call reaches the window's sink any more.
PEXAVO_PLATFORM_CXX void unregisterWindow(HWND window);

}  // namespace platform
