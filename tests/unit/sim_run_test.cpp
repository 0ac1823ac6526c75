// pexavo-sim-run: a program started through it finds the described boxes on
// its bus; one started without it, whatever its environment says, has no
// simulator in it; bad usage is told, with a status, before anything starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pexavo/sim/boot.h"

// Walked in run() to copy this process's environment into the child's.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The directory of the running test binary, read from /proc/self/exe; the launcher and the listing
// program are looked up beside it.
const fs::path Bin = fs::read_symlink("/proc/self/exe").parent_path();

// A file that cannot be opened yields an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Ran {
    // Stays -1 when the spawn fails, when the wait fails or when the child does not exit normally,
    // so no expected status can match.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with this process's environment, less the variables
// the launcher sets, plus `extra`. A sanitizer build of the listing must
// accept a preloaded library ahead of the sanitizer's runtime.
Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // These three are dropped from the inherited environment so that only `extra` and the
        // launcher set them. Otherwise a box list in the test's own environment would reach every
        // child.
        if (text.rfind("PEXAVO_SIM_BOXES=", 0) == 0 || text.rfind("LD_PRELOAD=", 0) == 0 ||
            text.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        environment.push_back(text);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Existing options are kept and joined by a colon, with verify_asan_link_order=0 added last.
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0");
    // Added after the inherited entries.
    for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers point into `environment`, which lives until this function returns, after
    // posix_spawn is done with them.
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    // Copied because posix_spawn takes char*, and data() of the const input would give const
    // char*.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& text : copies) argv.push_back(text.data());
    argv.push_back(nullptr);

    // Named by pid, so test processes running at the same time do not share files; runs within one
    // process are sequential and reuse the names.
    const fs::path out = fs::path(::testing::TempDir()) / ("sim_run_out_" + std::to_string(getpid()));
    const fs::path err = fs::path(::testing::TempDir()) / ("sim_run_err_" + std::to_string(getpid()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to these files, which are truncated on each run.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Ran ran;
    pid_t pid = 0;
    // argv[0] is used as the path as it stands, without a PATH search.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn fails, status stays -1 and out and err stay empty.
    if (spawned != 0) return ran;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    ran.out = readText(out);
    ran.err = readText(err);
    fs::remove(out);
    fs::remove(err);
    return ran;
}

const std::string Launcher = (Bin / "pexavo-sim-run").string();
const std::string Listing = (Bin / "bus_listing").string();
// The listing prints an interface GUID, a space and a path on each line, so the expected lines are
// built from these prefixes.
const std::string BoxGuid = sim::guidText(sim::BoxInterfaceGuid) + " ";
const std::string KernelGuid = sim::guidText(sim::KernelDriverInterfaceGuid) + " ";

// Boxes are separated by ';' and the keys of one box by ','. Box two, with fw=none and
// bldriver=kernel, is listed under the kernel-driver GUID at its kernel path, and box three is
// listed although it is held.
TEST(SimRun, TheProgramFindsTheDescribedBoxes) {
    const Ran ran = run({Launcher, "--boxes", "instance=one;instance=two,fw=none,bldriver=kernel;instance=three,held=1",
                         Listing});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, BoxGuid + sim::boxPath("one") + "\n" + KernelGuid + sim::kernelDriverPath("two") + "\n" +
                           BoxGuid + sim::boxPath("three") + "\nsimulator loaded\n");
}

TEST(SimRun, BoxesFromTheOptionTheEnvironmentOrAFile) {
    const fs::path file = fs::path(::testing::TempDir()) / ("sim_run_boxes_" + std::to_string(getpid()));
    std::ofstream(file) << "# from a file\ninstance=filed\n";
    // A value starting with '@' names a file to read the list from; the file's '#' line adds no
    // box.
    std::string from_file = "@";
    from_file += file.string();
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        std::string instance;
    };
    // The third case gives both an option and an environment list, and the option wins.
    const Case cases[] = {
        {{Launcher, "--boxes=instance=opted", Listing}, {}, "opted"},
        {{Launcher, Listing}, {{"PEXAVO_SIM_BOXES", "instance=inherited"}}, "inherited"},
        {{Launcher, "--boxes", "instance=opted", Listing}, {{"PEXAVO_SIM_BOXES", "instance=inherited"}}, "opted"},
        {{Launcher, "--boxes", from_file, Listing}, {}, "filed"},
    };
    for (const Case& c : cases) {
        const Ran ran = run(c.args, c.environment);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, BoxGuid + sim::boxPath(c.instance) + "\nsimulator loaded\n") << c.instance;
    }
    fs::remove(file);
}

TEST(SimRun, ArgumentsAfterTheProgramAreItsOwn) {
    // After "--" the launcher reads no more options, so the program and all of its arguments,
    // "--boxes", "--" and "-h" included, pass through unchanged. The empty box list is accepted,
    // and the listing prints no box lines.
    const Ran ran = run({Launcher, "--boxes", "", "--", Listing, "--boxes", "x", "--", "-h"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "arg --boxes\narg x\narg --\narg -h\nsimulator loaded\n");
}

TEST(SimRun, WithoutItTheEnvironmentLoadsNoSimulator) {
    // Started directly, the listing finds no simulator, even though PEXAVO_SIM_BOXES is set.
    const Ran ran = run({Listing}, {{"PEXAVO_SIM_BOXES", "instance=one"}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "simulator not loaded\n");
}

TEST(SimRun, BadUsageIsToldWithAStatus) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        int status;
        std::string message;
    };
    const std::string missing = (Bin / "no-such-program").string();
    // Usage errors give status 2; a program that does not exist gives 127 and one that cannot be
    // executed gives 126. A 175-character instance is one over the limit of 174.
    const Case cases[] = {
        {{Launcher}, {{"PEXAVO_SIM_BOXES", "instance=one"}}, 2, "no program to start"},
        {{Launcher, "--boxes"}, {}, 2, "--boxes needs the box descriptions"},
        {{Launcher, "--colour", Listing}, {}, 2, "unknown option --colour"},
        {{Launcher, Listing}, {}, 2, "no boxes: give --boxes DESCRIPTIONS or set PEXAVO_SIM_BOXES"},
        {{Launcher, "--boxes", "instance=one,colour=blue", Listing}, {}, 2, "unknown key colour"},
        {{Launcher, Listing}, {{"PEXAVO_SIM_BOXES", "@/nonexistent/boxes"}}, 2, "cannot read box list"},
        {{Launcher, "--boxes", "instance=A,fw=01010101;instance=A,fw=02020202", Listing}, {}, 2,
         "instance A is already that of box 1"},
        {{Launcher, "--boxes", "instance=" + std::string(175, 'i'), Listing}, {}, 2,
         "an instance has at most 174 characters"},
        {{Launcher, "--boxes", "instance=one", missing}, {}, 127, "cannot start " + missing},
        {{Launcher, "--boxes", "instance=one", "/dev/null"}, {}, 126, "cannot start /dev/null"},
    };
    for (const Case& c : cases) {
        const Ran ran = run(c.args, c.environment);
        EXPECT_EQ(ran.status, c.status) << c.message;
        // Each message begins with the launcher's name, and stdout stays empty because no program
        // was started.
        EXPECT_EQ(ran.err.rfind("pexavo-sim-run: ", 0), 0u) << ran.err;
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
        EXPECT_EQ(ran.out, "") << "nothing started: " << c.message;
    }
}

}  // namespace
