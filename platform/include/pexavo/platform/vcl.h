// The few pieces of the window class library that the device access library
// uses: the application object's message box and the simple message.
#pragma once

#include "pexavo/platform/export.h"

namespace vcl {

// Message box flags.
constexpr int MB_OK = 0x00;
constexpr int MB_ICONSTOP = 0x10;
constexpr int IDOK = 1;

// Shows `text` with `caption` and waits for the user; returns the button pressed.
PEXAVO_PLATFORM_CXX int ApplicationMessageBox(const char* text, const char* caption, int flags);
// The simple message dialog with one OK button.
PEXAVO_PLATFORM_CXX void ShowMessage(const char* text);

}  // namespace vcl
