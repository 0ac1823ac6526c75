// A client ends while another of its threads is in an exchange whose box never
// answers: the process ends at once, with the status it asked for, whether it
// was linked with the library or loaded it with dlopen.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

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

// Starts the client and, once it says its exchange hangs, sends SIGTERM (end
// "signal") and waits for it to end until the deadline; a client still
// running then is killed.
Ending runClient(const EndCase& c) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / c.client;
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(program.c_str(), program.c_str(), c.end, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string said;
    pollfd readable{out[0], POLLIN, 0};
    char byte;
    while (said.find("stuck\n") == std::string::npos && poll(&readable, 1, StuckDeadlineMilliseconds) == 1 &&
           read(out[0], &byte, 1) == 1)
        said += byte;
    if (std::string(c.end) == "signal" && said.find("stuck\n") != std::string::npos) kill(child, SIGTERM);
    close(out[0]);
    Ending ending;
    const auto deadline = std::chrono::steady_clock::now() + ClientDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(child, &ending.status, WNOHANG) == child) {
            ending.ended = true;
            return ending;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return ending;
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

}  // namespace
