// The single-instance guard, run as the program itself: a second start brings
// the first instance's window to the front and ends; SIGTERM ends the first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pexavo/platform/win32.h"
#include "wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path ProgramFile() { return fs::read_symlink("/proc/self/exe").parent_path() / "TrelixUpDateFW"; }

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the program in the test's own session, its output in files.
class Program {
public:
    Program(const std::string& session, const fs::path& output) : output_(output) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("PEXAVO_SESSION=", 0) == 0 || text.rfind("PEXAVO_SIM_BOXES=", 0) == 0) continue;
            environment.push_back(text);
        }
        environment.push_back("PEXAVO_SESSION=" + session);
        std::vector<char*> envp;
        for (auto& text : environment) envp.push_back(text.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string program = ProgramFile().string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        started_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Program() {
        if (started_ && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return started_; }
    std::string output() const { return ReadText(output_); }
    void signal(int number) const { kill(pid_, number); }

    // The exit code, or -1 when it did not end normally within the deadline.
    int waitForExit(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    fs::path output_;
    pid_t pid_ = 0;
    bool started_ = false;
    bool ended_ = false;
};

class Instance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(ProgramFile())) << ProgramFile();
        session_ = "updater_instance_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder_ = fs::temp_directory_path() / session_;
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string session_;
    fs::path folder_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Instance, SecondStartBringsTheFirstToTheFrontAndEnds) {
    Program first(session_, folder_ / "first.txt");
    ASSERT_TRUE(first.started());
    // The window exists once its start has written its first lines.
    ASSERT_TRUE(testing_support::waitUntil([&] { return Contains(first.output(), "lab_process"); }));

    // Until the first instance has written its handle a second start touches
    // no window, so start again until the first one is brought to the front.
    int seconds_started = 0;
    std::string second_output;
    const bool brought = testing_support::waitUntil([&] {
        Program second(session_, folder_ / "second.txt");
        if (!second.started() || second.waitForExit() != 0) return false;
        ++seconds_started;
        second_output = second.output();
        return Contains(first.output(), "foreground");
    });
    EXPECT_TRUE(brought) << first.output();
    EXPECT_GE(seconds_started, 1);
    // No window of its own.
    EXPECT_FALSE(Contains(second_output, "lab_process")) << second_output;

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0);
}

TEST_F(Instance, BlockWithoutHandleTouchesNoWindow) {
    // A first instance still inside its start: the block exists and holds 0.
    ASSERT_EQ(setenv("PEXAVO_SESSION", session_.c_str(), 1), 0);
    HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "TrelixUpDateFW");
    ASSERT_NE(block, nullptr);
    void* view = MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 4);
    ASSERT_NE(view, nullptr);

    Program second(session_, folder_ / "second.txt");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_EQ(second.output(), "");

    UnmapViewOfFile(view);
    CloseHandle(block);
}

TEST_F(Instance, InterruptClosesTheWindow) {
    Program first(session_, folder_ / "first.txt");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(testing_support::waitUntil([&] { return Contains(first.output(), "lab_process"); }));
    first.signal(SIGINT);
    EXPECT_EQ(first.waitForExit(), 0);
}

}  // namespace
