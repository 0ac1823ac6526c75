// The program's entry: the single-instance guard, then the application with
// its main window.
#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "QxUpdateFW.h"
#include "pexavo/forms.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/platform/win32.h"

namespace {

// SIGTERM and SIGINT close the main window as the user's close does, so the
// message loop ends and the program leaves the way it does then. The handler only writes to a
// pipe; a thread of ours turns that into a close on the user-interface thread.
int stop_pipe[2] = {-1, -1};
constexpr char StopByte = 's';
constexpr char QuitByte = 'q';

extern "C" void OnStopSignal(int) {
    const int saved = errno;
    const char byte = StopByte;
    [[maybe_unused]] const auto written = write(stop_pipe[1], &byte, 1);
    errno = saved;
}

void WatchStopSignals() {
    for (;;) {
        char byte = 0;
        const auto got = read(stop_pipe[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || byte == QuitByte) return;
        vcl::Application->Queue([] {
            if (vcl::TForm* main = vcl::Application->MainForm()) main->Close();
            else vcl::Application->Terminate();
        });
    }
}

void InstallStopSignals() {
    if (pipe(stop_pipe) != 0) return;
    fcntl(stop_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(stop_pipe[1], F_SETFD, FD_CLOEXEC);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// The longest a watcher takes with a box that answers is a few seconds of its
// own waits (system time).
constexpr std::uint32_t WorkersEndWithin = 10000;

// Brings the running instance's window to the front; returns once done.
void ActivateFirstInstance(const volatile std::uint32_t* block) {
    const std::uint32_t value = *block;
    // 0: the first instance is still creating its window; nothing to show.
    if (value == 0) return;
    HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value));
    if (!IsWindowVisible(window)) PostMessageA(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    SetForegroundWindow(window);
    BringWindowToTop(window);
}

}  // namespace

int main() {
    // The block stays mapped until the process ends, so the guard holds for
    // the whole run.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "TrelixUpDateFW");
    // A block that is another user's (or a link) is refused, and the reason
    // written: it is neither another instance of ours nor room for a second
    // updater beside one that may be running.
    if (mapping == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        std::fputs("TrelixUpDateFW: not started: its single-instance guard is not safe to use\n", stderr);
        return 1;
    }
    // Nor does it start without the block (its folder full or read-only, say;
    // the reason has been written): two updaters could then write one box.
    if (mapping == nullptr) {
        std::fputs("TrelixUpDateFW: not started: its single-instance guard cannot be made\n", stderr);
        return 1;
    }
    const bool existed = mapping != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4) : nullptr;
    auto* block = static_cast<volatile std::uint32_t*>(view);

    if (existed && block != nullptr) {
        ActivateFirstInstance(block);
        UnmapViewOfFile(view);
        return 0;
    }

    // The window needs a display; without one, say what to set (Qt would abort).
    if (const std::string problem = vcl::DisplayProblem(); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 2;
    }

    InstallStopSignals();
    std::thread watcher;
    if (stop_pipe[0] >= 0) watcher = std::thread(WatchStopSignals);

    try {
        vcl::Application->Initialize();
        vcl::Application->MainFormOnTaskBar = true;
        vcl::Application->Title = "Pexavo";
        vcl::Application->CreateForm(UpdateFW);
        if (block != nullptr)
            *block = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(UpdateFW->Handle()));
        vcl::Application->Run();
        // The window goes while the loop can still run the completion
        // handlers of workers that are ending. A worker that has not ended
        // long after the window closed waits on a box that does not answer,
        // perhaps for ever: the program ends without it (it still uses the
        // window and the library, so neither may be taken down under it).
        TUpdateFW* window = UpdateFW;
        if (window != nullptr && !window->AwaitWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     platform::scaled(WorkersEndWithin)))) {
            std::fputs("TrelixUpDateFW: a box does not answer; the program ends without waiting for it\n", stderr);
            std::fflush(nullptr);
            std::_Exit(0);
        }
        delete window;
    } catch (const vcl::Exception& error) {
        vcl::Application->ShowException(error);
    } catch (const abi::__forced_unwind&) {
        throw;  // a cancelled thread's unwind goes on
    } catch (...) {
        vcl::Application->ShowException(vcl::Exception(""));
    }

    if (watcher.joinable()) {
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        const char byte = QuitByte;
        [[maybe_unused]] const auto written = write(stop_pipe[1], &byte, 1);
        watcher.join();
    }
    return 0;
}
