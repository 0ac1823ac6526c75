// The library's run-time start and stop: units register exit procedures in
// one chain, worked through when the library is unloaded.
#pragma once

namespace pexavo {

using ExitProcedure = void (*)();

// The exit procedure in force; each one installs its predecessor again when it runs.
extern ExitProcedure ExitProc;

// Raises the run time's assertion error: the library cannot start.
[[noreturn]] void AssertionFailure(const char* unit, int line);

#define PEXAVO_ASSERT(unit, condition) \
    do {                               \
        if (!(condition)) ::pexavo::AssertionFailure(unit, __LINE__); \
    } while (0)

}  // namespace pexavo
