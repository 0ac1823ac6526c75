// Calls into a client on behalf of a library that the client may unload.
//
// A callback that unloads the library calling it cannot help returning into
// code that is gone. The library makes such calls through this library, which
// is never unloaded (it is linked with -z nodelete), so the callback returns
// here; if the library was unloaded on this thread in the meantime, the thread
// never goes back into it: a thread of CreateThread ends at its start, as if
// its start routine had returned 0. The frames in between belong to the
// unloaded library and are left as they are, as ending a thread on the
// original platform leaves them; the library gives up what they held before
// it goes.
#include "client_calls.h"

#include <unistd.h>

#include <csetjmp>

namespace platform {
namespace detail {
namespace {

thread_local sigjmp_buf* thread_start = nullptr;  // null on threads we did not start
thread_local int client_calls = 0;                // callClient frames on the thread
thread_local bool leave_requested = false;

}  // namespace

DWORD runThreadStart(LPTHREAD_START_ROUTINE start, LPVOID parameter) {
    sigjmp_buf here;
    if (sigsetjmp(here, 0) != 0) {
        thread_start = nullptr;
        return 0;
    }
    thread_start = &here;
    const DWORD code = start(parameter);
    thread_start = nullptr;
    return code;
}

}  // namespace detail

void callClient(ClientCallback callback, std::uint32_t argument) {
    struct Count {
        Count() { ++detail::client_calls; }
        ~Count() { --detail::client_calls; }
        Count(const Count&) = delete;
        Count& operator=(const Count&) = delete;
    };
    {
        Count count;
        callback(argument);
    }
    if (!detail::leave_requested) return;
    detail::leave_requested = false;
    if (detail::thread_start != nullptr) siglongjmp(*detail::thread_start, 1);
    // A thread that the platform did not start has no start of ours to end
    // at; it stays here for good, out of the gone library's way.
    for (;;) pause();
}

bool leaveAfterClientCall() {
    if (detail::client_calls == 0) return false;
    detail::leave_requested = true;
    return true;
}

}  // namespace platform
