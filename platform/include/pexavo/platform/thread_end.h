// A thread's cancellation and pthread_exit unwind its stack with a forced
// unwind, which every catch-all lets through with
//
//     } catch (abi::__forced_unwind&) {
//         throw;
//     } catch (...) {
//
// (swallowed, it aborts the process). The forced unwind is no C++ object, so
// that handler's reference binds to none, which is right here and which the
// undefined-behaviour sanitizer would take for a null reference: a function
// with such a handler carries PEXAVO_LETS_THREADS_END.
#pragma once

#include <cxxabi.h>

#define PEXAVO_LETS_THREADS_END __attribute__((no_sanitize("null")))
