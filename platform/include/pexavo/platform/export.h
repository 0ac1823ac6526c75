// Symbol visibility of the platform library: everything is hidden unless it is
// marked as part of its interface, the Windows-named C functions with
// PEXAVO_PLATFORM_API, the C++ helpers with PEXAVO_PLATFORM_CXX.
#pragma once

#define PEXAVO_PLATFORM_API extern "C" __attribute__((visibility("default")))
#define PEXAVO_PLATFORM_CXX __attribute__((visibility("default")))
