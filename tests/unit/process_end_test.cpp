// A client ends while another of its threads is in an exchange whose box never
// answers: the process ends at once, with the status it asked for, whether it
// was linked with the library or loaded it with dlopen. The updater, told to
// end by SIGTERM while a watcher waits on such a box, ends by itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

extern char** environ;

namespace {

// A client that has not ended this long after its exchange hung, hangs.
constexpr auto ClientDeadline = std::chrono::seconds(15);
// Room for a loaded machine to bring the client that far.
constexpr int StuckDeadlineMilliseconds = 60000;

struct EndCase {
    const char* name;
    const char* client;
    const char* end;
    int exit_status;  // or 0 when it ends by SIGTERM
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

struct Ending {
    bool ended = false;
    int status = 0;
};

// Reads the child's output until it says its exchange hangs, then sends
// SIGTERM when asked and waits for the child to end until the deadline; a
// child still running then is killed.
Ending awaitEnd(pid_t child, int out, bool terminate) {
    std::string said;
    pollfd readable{out, POLLIN, 0};
    char byte;
    while (said.find("stuck\n") == std::string::npos && poll(&readable, 1, StuckDeadlineMilliseconds) == 1 &&
           read(out, &byte, 1) == 1)
        said += byte;
    if (terminate && said.find("stuck\n") != std::string::npos) kill(child, SIGTERM);
    Ending ending;
    const auto deadline = std::chrono::steady_clock::now() + ClientDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(child, &ending.status, WNOHANG) == child) {
            ending.ended = true;
            break;
        }
        // What the child still writes is read, so that it never meets a
        // closed pipe.
        char discard[512];
        if (poll(&readable, 1, 10) == 1 && read(out, discard, sizeof discard) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ending.ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(out);
    return ending;
}

// Starts `argv` with `envp` (the current environment when null), its
// standard output into the pipe whose reading end is returned in `out`.
pid_t startChild(const std::vector<std::string>& argv, const std::vector<std::string>* envp, int& out) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> environment;
    if (envp != nullptr) {
        for (const auto& entry : *envp) environment.push_back(const_cast<char*>(entry.c_str()));
        environment.push_back(nullptr);
    }
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        if (envp != nullptr) execve(args[0], args.data(), environment.data());
        else execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_ends[1]);
    out = pipe_ends[0];
    return child;
}

fs::path binFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

Ending runClient(const EndCase& c) {
    int out = -1;
    const pid_t child = startChild({(binFolder() / c.client).string(), c.end}, nullptr, out);
    if (child < 0) return {};
    return awaitEnd(child, out, std::string(c.end) == "signal");
}

class ClientEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ClientEnds, AtOnceWithItsStatus) {
    const EndCase& c = GetParam();
    const Ending ending = runClient(c);
    ASSERT_TRUE(ending.ended) << c.client << " " << c.end << " still ran after the deadline";
    if (c.exit_status == 0) {
        ASSERT_TRUE(WIFSIGNALED(ending.status)) << "status " << ending.status;
        EXPECT_EQ(WTERMSIG(ending.status), SIGTERM);
    } else {
        ASSERT_TRUE(WIFEXITED(ending.status)) << "status " << ending.status;
        EXPECT_EQ(WEXITSTATUS(ending.status), c.exit_status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientEnds,
    ::testing::Values(EndCase{"LinkedExits", "stuck_exchange_client", "exit", 3},
                      EndCase{"LinkedReturnsFromMain", "stuck_exchange_client", "return", 4},
                      EndCase{"LinkedBySigterm", "stuck_exchange_client", "signal", 0},
                      EndCase{"LoadedExits", "stuck_exchange_client_dlopen", "exit", 3},
                      EndCase{"LoadedReturnsFromMain", "stuck_exchange_client_dlopen", "return", 4}),
    [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

// The updater in a folder of its own, with its settings, and the box that
// never answers preloaded: a watcher's first exchange hangs, holding the
// library's lock. SIGTERM closes the window as the user does, and the program
// ends by itself with status 0 instead of waiting for that watcher.
TEST(UpdaterEnds, BySigtermWhileAWatchersTransferHangs) {
    const fs::path bin = binFolder();
    char pattern[] = "/tmp/pexavo-stuck-updater-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    fs::copy_file(bin / "TrelixUpDateFW", folder / "TrelixUpDateFW");
    std::ofstream(folder / "TrelixUpDateFW.ini")
        << "[VortanUpdateTool]\nbox_firmware_version=F1920512\nbox_bootloader_version=F1930206\n";

    std::vector<std::string> environment;
    std::string asan_options = "verify_asan_link_order=0";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan_options = text.substr(13) + ":" + asan_options;
            continue;
        }
        if (text.rfind("LD_PRELOAD=", 0) == 0 || text.rfind("LD_LIBRARY_PATH=", 0) == 0 ||
            text.rfind("PEXAVO_SESSION=", 0) == 0 || text.rfind("PEXAVO_DIALOG_AUTOCLOSE_MS=", 0) == 0)
            continue;
        environment.push_back(text);
    }
    // The program's libraries stay in the build's folder; its images are
    // missing, and the dialogs that say so answer themselves.
    environment.push_back("LD_LIBRARY_PATH=" + bin.string());
    environment.push_back("LD_PRELOAD=" + (bin / "libstuck_box_preload.so").string());
    environment.push_back("ASAN_OPTIONS=" + asan_options);
    environment.push_back("PEXAVO_SESSION=stuck-updater-" + std::to_string(getpid()));
    environment.push_back("PEXAVO_DIALOG_AUTOCLOSE_MS=20");

    int out = -1;
    const pid_t child = startChild({(folder / "TrelixUpDateFW").string()}, &environment, out);
    ASSERT_GT(child, 0);
    const Ending ending = awaitEnd(child, out, true);
    fs::remove_all(folder);
    ASSERT_TRUE(ending.ended) << "the updater still ran after the deadline";
    ASSERT_TRUE(WIFEXITED(ending.status)) << "status " << ending.status;
    EXPECT_EQ(WEXITSTATUS(ending.status), 0);
}

}  // namespace
