// A second start of the program while this process holds the first window:
// the window comes to the front, restored first when it was hidden, and the
// second process ends.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "pexavo/platform/win32.h"
#include "updater_fixture.h"

extern char** environ;

using namespace testing_support;

namespace {

bool wrote(const std::string& part) {
    const auto lines = UpdateFW->Output();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class SecondStart : public UpdaterFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // Named objects are shared within a session: one of this test's own.
        const std::string session = "updater_restore_" + std::to_string(getpid());
        ASSERT_EQ(setenv("PEXAVO_SESSION", session.c_str(), 1), 0);
        UpdaterFixture::SetUp();
    }
    void TearDown() override {
        if (view_ != nullptr) UnmapViewOfFile(view_);
        if (block_ != nullptr) CloseHandle(block_);
        UpdaterFixture::TearDown();
    }

    // This process as the first instance: the block holds its window's handle.
    void holdTheBlock() {
        block_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "TrelixUpDateFW");
        ASSERT_NE(block_, nullptr);
        view_ = MapViewOfFile(block_, FILE_MAP_ALL_ACCESS, 0, 0, 4);
        ASSERT_NE(view_, nullptr);
        *static_cast<volatile std::uint32_t*>(view_) =
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(UpdateFW->Handle()));
    }

    HANDLE block_ = nullptr;
    void* view_ = nullptr;
};

TEST_P(SecondStart, BringsTheFirstWindowToTheFrontRestoringItWhenHidden) {
    const bool hidden = GetParam();
    createWindow(false);
    holdTheBlock();
    UpdateFW->SetVisible(!hidden);
    ASSERT_EQ(UpdateFW->Visible(), !hidden);

    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "TrelixUpDateFW").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);

    // The second start asks this window over the window services, which the
    // message loop serves.
    int status = -1;
    bool ended = false;
    const bool done = runUntil(
        [&] {
            if (!ended) ended = waitpid(pid, &status, WNOHANG) == pid;
            return ended && wrote("brought to the foreground") && UpdateFW->Visible();
        },
        std::chrono::seconds(30));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(done);
    // A restore the second start posted came before it asked for the front.
    vcl::Application->ProcessMessages();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(wrote("restored"), hidden);
}

INSTANTIATE_TEST_SUITE_P(Window, SecondStart, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? std::string("Hidden") : std::string("Shown");
                         });

}  // namespace
