// The single-instance guard, run as the program itself: a second start brings
// the first instance's window to the front and ends; SIGTERM ends the first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pexavo/platform/win32.h"
#include "wait.h"
#include "window_wire.h"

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

constexpr uid_t kOtherUser = 65534;

// A file system of its own on the runtime folder, seen only by the program:
// a tmpfs mounted there in a mount namespace of the program's own.
struct RuntimeMount {
    const char* options;
    unsigned long flags;
    bool fill;  // written full before the program starts
};

// The exit status of a child that could not mount its runtime folder.
constexpr int kCannotMount = 125;

// In the child, before the program: only async-signal-safe calls.
bool MountRuntime(const RuntimeMount& how, const char* runtime) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", runtime, "tmpfs", how.flags, how.options) != 0)
        return false;
    if (how.fill) {
        const int folder = open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int fd = openat(folder, "filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        static const char page[4096] = {};
        while (fd >= 0 && write(fd, page, sizeof page) > 0) {
        }
        close(fd);
        close(folder);
    }
    return true;
}

// How a run of the program starts: its session, its runtime folder (and a
// file system of its own there), the user it runs as (through setpriv), and
// whether it waits, stopped, before it becomes the program.
struct Start {
    std::string session;
    std::optional<fs::path> runtime;
    std::optional<RuntimeMount> runtime_mount;
    std::optional<uid_t> user;
    bool stopped = false;
    fs::path program = ProgramFile();
};

const char* Setpriv() {
    for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (access(path, X_OK) == 0) return path;
    return nullptr;
}

// One run of the program, its output in a file.
class Program {
public:
    Program(const Start& start, const fs::path& output) : output_(output) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("PEXAVO_SESSION=", 0) == 0 || text.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
            environment.push_back(text);
        }
        environment.push_back("PEXAVO_SESSION=" + start.session);
        if (start.runtime) environment.push_back("XDG_RUNTIME_DIR=" + start.runtime->string());
        std::vector<char*> envp;
        for (auto& text : environment) envp.push_back(text.data());
        envp.push_back(nullptr);

        std::vector<std::string> args;
        if (start.user) {
            const std::string id = std::to_string(*start.user);
            args = {Setpriv(), "--reuid=" + id, "--regid=" + id, "--clear-groups"};
        }
        args.push_back(start.program.string());
        std::vector<char*> argv;
        for (auto& text : args) argv.push_back(text.data());
        argv.push_back(nullptr);

        // Only async-signal-safe calls between fork and exec.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) return;
        const std::string runtime = start.runtime ? start.runtime->string() : std::string();
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, 1);
            dup2(out, 2);
            if (start.runtime_mount && !MountRuntime(*start.runtime_mount, runtime.c_str())) _exit(kCannotMount);
            if (start.stopped) raise(SIGSTOP);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        started_ = pid_ > 0;
        if (started_ && start.stopped) {
            int status = 0;
            started_ = waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
        }
    }

    ~Program() {
        if (started_ && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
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

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool OpenToOthers(const fs::path& path, mode_t bits) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (info.st_mode & bits) == bits;
}

class Instance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(ProgramFile())) << ProgramFile();
        session_ = "updater_instance_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder_ = fs::temp_directory_path() / session_;
        fs::create_directories(folder_);
        ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
        // The test's own runtime folder keeps its named objects apart.
        runtime_ = runtimeFor(geteuid());
        ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1), 0);
        ASSERT_EQ(setenv("PEXAVO_SESSION", session_.c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("PEXAVO_SESSION");
        fs::remove_all(folder_);
    }

    Start start() const {
        Start run;
        run.session = session_;
        run.runtime = runtime_;
        return run;
    }

    // A runtime folder of the user's own, mode 0700.
    fs::path runtimeFor(uid_t user) const {
        const fs::path runtime = folder_ / ("run-" + std::to_string(user));
        fs::create_directories(runtime);
        EXPECT_EQ(chown(runtime.c_str(), user, user), 0);
        EXPECT_EQ(chmod(runtime.c_str(), 0700), 0);
        return runtime;
    }

    // A start of the program as the other user in a runtime folder of its own.
    Start startAsOtherUser() const {
        Start run = start();
        run.runtime = folder_ / ("run-" + std::to_string(kOtherUser));
        run.user = kOtherUser;
        run.program = programForOthers();
        return run;
    }

    // The program, where the other user can run it: in place when every
    // folder on the way and the files are open to others, else a copy.
    fs::path programForOthers() const {
        const fs::path bin = ProgramFile().parent_path();
        bool open = true;
        for (fs::path p = bin; open && p != p.parent_path(); p = p.parent_path()) open = OpenToOthers(p, S_IXOTH);
        for (const auto& entry : fs::directory_iterator(bin)) {
            const std::string name = entry.path().filename().string();
            if (name != "TrelixUpDateFW" && name.rfind("lib", 0) != 0) continue;
            if (!OpenToOthers(entry.path(), S_IROTH | S_IXOTH)) open = false;
        }
        if (open) return ProgramFile();
        const fs::path copy = folder_ / "bin";
        fs::create_directories(copy);
        EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
        for (const auto& entry : fs::directory_iterator(bin)) {
            const std::string name = entry.path().filename().string();
            if (name != "TrelixUpDateFW" && name.rfind("lib", 0) != 0) continue;
            fs::copy(entry.path(), copy / name, fs::copy_options::copy_symlinks | fs::copy_options::skip_existing);
            if (!entry.is_symlink()) {
                EXPECT_EQ(chmod((copy / name).c_str(), 0755), 0);
            }
        }
        return copy / "TrelixUpDateFW";
    }

    std::string session_;
    fs::path folder_;
    fs::path runtime_;
};

// Runs as root with setpriv at hand, or skips.
#define REQUIRE_OTHER_USERS()                                                                        \
    do {                                                                                             \
        if (geteuid() != 0) GTEST_SKIP() << "only root can run processes as another user";          \
        if (Setpriv() == nullptr) GTEST_SKIP() << "setpriv (util-linux) is needed to run as another user"; \
    } while (0)

// Starts second instances until one brings `first` to the front; the output
// of that second start, or nothing when none did.
std::optional<std::string> RaiseBySecondStart(const Program& first, const Start& start, const fs::path& output) {
    // Until the first instance has written its handle a second start touches
    // no window, so start again until the first one is brought to the front.
    std::string second_output;
    const bool brought = testing_support::waitUntil([&] {
        Program second(start, output);
        if (!second.started() || second.waitForExit() != 0) return false;
        second_output = second.output();
        return Contains(first.output(), "foreground");
    });
    if (!brought) return std::nullopt;
    return second_output;
}

TEST_F(Instance, SecondStartBringsTheFirstToTheFrontAndEnds) {
    Program first(start(), folder_ / "first.txt");
    ASSERT_TRUE(first.started());
    // The window exists once its start has written its first lines.
    ASSERT_TRUE(testing_support::waitUntil([&] { return Contains(first.output(), "lab_process"); }));

    const std::optional<std::string> second = RaiseBySecondStart(first, start(), folder_ / "second.txt");
    ASSERT_TRUE(second) << first.output();
    // No window of its own.
    EXPECT_FALSE(Contains(*second, "lab_process")) << *second;

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0);
}

// A session named so that it is no folder name still guards: the second
// start raises the first instead of running beside it.
TEST_F(Instance, SessionsThatAreNoFolderNamesStillGuard) {
    const std::string names[] = {".", "..", std::string(300, 'u')};
    int run = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size() > 8 ? name.substr(0, 8) + "..." : name);
        Start in_session = start();
        in_session.session = name;
        const std::string tag = std::to_string(run++);
        Program first(in_session, folder_ / ("first-" + tag + ".txt"));
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(testing_support::waitUntil([&] { return Contains(first.output(), "lab_process"); }));
        const std::optional<std::string> second = RaiseBySecondStart(first, in_session, folder_ / ("second-" + tag + ".txt"));
        ASSERT_TRUE(second) << first.output();
        EXPECT_FALSE(Contains(*second, "lab_process")) << *second;
        first.signal(SIGTERM);
        EXPECT_EQ(first.waitForExit(), 0);
    }
}

TEST_F(Instance, BlockWithoutHandleTouchesNoWindow) {
    // A first instance still inside its start: the block exists and holds 0.
    HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "TrelixUpDateFW");
    ASSERT_NE(block, nullptr);
    void* view = MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 4);
    ASSERT_NE(view, nullptr);

    Program second(start(), folder_ / "second.txt");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_EQ(second.output(), "");

    UnmapViewOfFile(view);
    CloseHandle(block);
}

TEST_F(Instance, InterruptClosesTheWindow) {
    Program first(start(), folder_ / "first.txt");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(testing_support::waitUntil([&] { return Contains(first.output(), "lab_process"); }));
    first.signal(SIGINT);
    EXPECT_EQ(first.waitForExit(), 0);
}

// A block that cannot be made, for a cause other than a refusal, stops the
// start with one line on why and what to do: two updaters of one session
// would otherwise both run and could both write one box.
TEST_F(Instance, AGuardThatCannotBeMadeStopsTheStart) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can mount a file system on the runtime folder";
    struct Case {
        const char* name;
        RuntimeMount mount;
        const char* reason;
        const char* advice;
    };
    const Case cases[] = {
        {"a full file system", {"size=64k,mode=0700", 0, true}, "No space left on device",
         "free space or inodes on its file system, or point XDG_RUNTIME_DIR at a private folder"},
        {"no inodes left", {"nr_inodes=1,mode=0700", 0, false}, "No space left on device",
         "free space or inodes on its file system, or point XDG_RUNTIME_DIR at a private folder"},
        {"a read-only file system", {"mode=0700", MS_RDONLY, false}, "Read-only file system",
         "point XDG_RUNTIME_DIR at a private folder of your own (owned by you, mode 0700) on a file system that can "
         "be written"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start mounted = start();
        mounted.runtime_mount = c.mount;
        Program program(mounted, folder_ / ("unmade-" + std::to_string(run++) + ".txt"));
        ASSERT_TRUE(program.started());
        const int status = program.waitForExit();
        if (status == kCannotMount) GTEST_SKIP() << "no mount namespace of its own for the program here";
        EXPECT_EQ(status, 1);
        const std::string output = program.output();
        const std::string said = "pexavo: named objects cannot be made: " + (runtime_ / "pexavo").string();
        const std::size_t at = output.find(said);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no reason told: " << output;
            continue;
        }
        const std::string line = output.substr(at, output.find('\n', at) - at);
        EXPECT_TRUE(Contains(line, c.reason)) << line;
        EXPECT_TRUE(Contains(line, c.advice)) << line;
        EXPECT_TRUE(Contains(output, "TrelixUpDateFW: not started: its single-instance guard cannot be made\n"))
            << output;
        EXPECT_FALSE(Contains(output, "lab_process")) << output;
    }
}

// What another user may leave at the names of a user's private folder; the
// user's start refuses it, says why, and neither takes it for a running
// instance (exit 0, no window) nor runs unguarded (a window of its own).
TEST_F(Instance, ObjectsOfAnotherUserAtTheNamesAreRefused) {
    REQUIRE_OTHER_USERS();
    constexpr uid_t kThirdUser = 65533;  // the one who left the objects
    struct Case {
        const char* name;
        const char* reason;
        // Prepares the private folder `pexavo` of the runtime folder; may keep a descriptor open in `held`.
        void (*prepare)(const fs::path& pexavo, const std::string& session, const fs::path& spare, int& held);
    };
    const Case cases[] = {
        {"a folder made in advance, its block locked by its owner", "pexavo belongs to user 65533",
         [](const fs::path& pexavo, const std::string& session, const fs::path&, int& held) {
             fs::create_directories(pexavo / session);
             const fs::path block = pexavo / session / "block-TrelixUpDateFW";
             held = open(block.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
             ASSERT_GE(held, 0);
             ASSERT_EQ(ftruncate(held, 4), 0);
             struct flock lock {};
             lock.l_type = F_RDLCK;
             ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
             for (const fs::path& p : {pexavo, pexavo / session, block}) {
                 ASSERT_EQ(chown(p.c_str(), kThirdUser, kThirdUser), 0);
                 ASSERT_EQ(chmod(p.c_str(), fs::is_directory(p) ? 0777 : 0666), 0);
             }
         }},
        {"a block of another user that cannot be opened", "block-TrelixUpDateFW belongs to user 65533",
         [](const fs::path& pexavo, const std::string& session, const fs::path&, int&) {
             fs::create_directories(pexavo / session);
             for (const fs::path& p : {pexavo, pexavo / session}) {
                 ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
                 ASSERT_EQ(chmod(p.c_str(), 0700), 0);
             }
             const fs::path block = pexavo / session / "block-TrelixUpDateFW";
             const int fd = open(block.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             close(fd);
             ASSERT_EQ(chown(block.c_str(), kThirdUser, kThirdUser), 0);
         }},
        {"a symbolic link at the block's name", "block-TrelixUpDateFW is a symbolic link",
         [](const fs::path& pexavo, const std::string& session, const fs::path& spare, int&) {
             fs::create_directories(pexavo / session);
             for (const fs::path& p : {pexavo, pexavo / session}) {
                 ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
                 ASSERT_EQ(chmod(p.c_str(), 0700), 0);
             }
             const fs::path target = spare / "target";
             const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
             ASSERT_GE(fd, 0);
             close(fd);
             ASSERT_EQ(chown(target.c_str(), kThirdUser, kThirdUser), 0);
             ASSERT_EQ(chmod(target.c_str(), 0666), 0);
             fs::create_symlink(target, pexavo / session / "block-TrelixUpDateFW");
             ASSERT_EQ(lchown((pexavo / session / "block-TrelixUpDateFW").c_str(), kOtherUser, kOtherUser), 0);
         }},
        {"a symbolic link at the private folder's name", "pexavo is a symbolic link",
         [](const fs::path& pexavo, const std::string&, const fs::path& spare, int&) {
             ASSERT_EQ(chown(spare.c_str(), kThirdUser, kThirdUser), 0);
             ASSERT_EQ(chmod(spare.c_str(), 0777), 0);
             fs::create_directory_symlink(spare, pexavo);
         }},
    };
    const Start victim = startAsOtherUser();
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path runtime = runtimeFor(kOtherUser);
        const fs::path spare = folder_ / ("spare-" + std::to_string(run));
        fs::remove_all(runtime / "pexavo");
        fs::create_directories(spare);
        int held = -1;
        c.prepare(runtime / "pexavo", session_, spare, held);

        Program program(victim, folder_ / ("refused-" + std::to_string(run++) + ".txt"));
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.waitForExit(), 1);
        const std::string output = program.output();
        EXPECT_TRUE(Contains(output, "named objects refused")) << output;
        EXPECT_TRUE(Contains(output, c.reason)) << output;
        EXPECT_TRUE(Contains(output, "not started")) << output;
        EXPECT_FALSE(Contains(output, "lab_process")) << output;
        // Nothing was made or written through a link.
        for (const auto& entry : fs::directory_iterator(spare)) {
            EXPECT_EQ(entry.path().filename(), "target");
            EXPECT_EQ(fs::file_size(entry.path()), 0u);
        }
        if (held >= 0) close(held);
    }
}

// Without a runtime folder the private folder is one in /tmp; one that
// another user made there first cannot be removed by the user (the sticky
// bit), so the refusal tells what the user can do instead.
TEST_F(Instance, AFallbackFolderOfAnotherUserTellsWhatTheUserCanDo) {
    REQUIRE_OTHER_USERS();
    // Ids that no other test runs as, and that differ from one test process
    // to the next: the folder's name is fixed by the id, and another suite
    // running on the machine at the same time must not share it.
    const uid_t kUser = 200000 + 2 * static_cast<uid_t>(getpid() % 400000), kSquatter = kUser + 1;
    const fs::path taken = fs::path("/tmp") / ("pexavo-" + std::to_string(kUser));
    // What the squatter leaves at the name, and what the refusal says of it.
    struct Squat {
        const char* name;
        void (*make)(const fs::path& taken);
        std::string said;
    };
    const Squat squats[] = {
        {"a folder",
         [](const fs::path& at) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::owner_all);
         },
         " belongs to user " + std::to_string(kSquatter) + ", not to user " + std::to_string(kUser)},
        {"a symbolic link", [](const fs::path& at) { fs::create_directory_symlink("/", at); }, " is a symbolic link"},
        {"a plain file", [](const fs::path& at) { std::ofstream{at}; }, " is not a folder"},
    };

    struct Case {
        const char* name;
        std::optional<fs::path> runtime;
        std::string said;
    };
    const fs::path open_runtime = folder_ / "open-run";
    fs::create_directories(open_runtime);
    ASSERT_EQ(chown(open_runtime.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(open_runtime.c_str(), 0755), 0);
    const std::string advice = "point XDG_RUNTIME_DIR at a private folder of your own (owned by you, mode 0700)";
    const Case cases[] = {
        {"no runtime folder", std::nullopt, advice},
        {"a runtime folder others may enter", open_runtime, advice + "; " + open_runtime.string() + " is not one"},
    };
    Start run = startAsOtherUser();
    run.user = kUser;
    int number = 0;
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.name);
        fs::remove_all(taken);
        squat.make(taken);
        ASSERT_EQ(lchown(taken.c_str(), kSquatter, kSquatter), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            run.runtime = c.runtime;
            Program program(run, folder_ / ("fallback-" + std::to_string(number++) + ".txt"));
            ASSERT_TRUE(program.started());
            EXPECT_EQ(program.waitForExit(), 1);
            const std::string output = program.output();
            EXPECT_TRUE(Contains(output, taken.string() + squat.said + "; " + c.said + "\n")) << output;
            EXPECT_FALSE(Contains(output, "remove it")) << output;
            EXPECT_FALSE(Contains(output, "lab_process")) << output;
        }
    }
    fs::remove_all(taken);
}

// The window of a user's updater takes no request from another user's
// process, even one that reaches its socket (root does), and still serves
// the user's own second start after a flood of them.
TEST_F(Instance, RequestsOfAnotherUsersProcessAreDropped) {
    REQUIRE_OTHER_USERS();
    runtimeFor(kOtherUser);
    const Start victim = startAsOtherUser();
    Program first(victim, folder_ / "first.txt");
    ASSERT_TRUE(first.started());
    const fs::path objects = *victim.runtime / "pexavo" / session_;
    std::uint32_t handle = 0;
    ASSERT_TRUE(testing_support::waitUntil([&] {
        std::ifstream block(objects / "block-TrelixUpDateFW", std::ios::binary);
        return block.read(reinterpret_cast<char*>(&handle), sizeof handle) && handle != 0;
    })) << first.output();

    // This process is root, another user to the window's.
    const int folder = open(objects.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + platform::wire::socketName(handle);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    constexpr int kRequests = 20000;
    int connected = 0, answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ++connected;
            const std::uint32_t operation = i % 2 == 0 ? platform::wire::OpPost : platform::wire::OpForeground;
            platform::wire::Request request{platform::wire::kMagic, operation, static_cast<std::uint32_t>(i),
                                            WM_SYSCOMMAND, SC_RESTORE, 0};
            send(fd, &request, sizeof request, MSG_NOSIGNAL);
            platform::wire::Answer answer{};
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) == 1 && recv(fd, &answer, sizeof answer, 0) == static_cast<ssize_t>(sizeof answer))
                ++answered;
        }
        close(fd);
    }
    close(folder);
    EXPECT_GT(connected, 0) << "the attack did not reach the socket, so it shows nothing";
    EXPECT_EQ(answered, 0);
    const std::string output = first.output();
    EXPECT_FALSE(Contains(output, "restored")) << output;
    EXPECT_FALSE(Contains(output, "foreground")) << output;
    EXPECT_TRUE(Contains(output, "request dropped: from a process of user 0")) << output;

    // The user's own second start still raises it.
    EXPECT_TRUE(RaiseBySecondStart(first, victim, folder_ / "second.txt")) << first.output();
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0);
}

// Another user claims, before the first instance starts, every name its
// window could listen on outside the private folder (the abstract socket
// names of its handles) and tries the names inside it; the second start is
// not stalled and raises the first.
TEST_F(Instance, NamesClaimedInAdvanceByAnotherUserStopNothing) {
    REQUIRE_OTHER_USERS();
    Program first([&] {
        Start stopped = start();
        stopped.stopped = true;
        return stopped;
    }(), folder_ / "first.txt");
    ASSERT_TRUE(first.started());

    // The handles its windows will have: its process id and a counter.
    std::vector<sockaddr_un> abstract;
    std::vector<sockaddr_un> inside;
    for (std::uint32_t counter = 0; counter < 8; ++counter) {
        const std::uint32_t handle = ((static_cast<std::uint32_t>(first.pid()) & 0x3FFFFFu) << 10) | counter;
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", handle);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "pexavo-window-%s-%s", session_.c_str(), hex);
        abstract.push_back(a);
        sockaddr_un b{};
        b.sun_family = AF_UNIX;
        const std::string path = (runtime_ / "pexavo" / session_ / platform::wire::socketName(handle)).string();
        std::snprintf(b.sun_path, sizeof b.sun_path, "%s", path.c_str());
        inside.push_back(b);
    }
    int report[2], hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    std::fflush(stdout);
    const pid_t squatter = fork();
    if (squatter == 0) {
        close(report[0]);
        close(hold[1]);
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            _exit(10);
        char claimed_abstract = 0, claimed_inside = 0;
        for (const sockaddr_un& a : abstract) {
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(a.sun_path + 1));
            if (bind(fd, reinterpret_cast<const sockaddr*>(&a), length) == 0 && listen(fd, 1) == 0) ++claimed_abstract;
        }
        for (const sockaddr_un& b : inside) {
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&b), sizeof b) == 0) ++claimed_inside;
        }
        const char result[2] = {claimed_abstract, claimed_inside};
        if (write(report[1], result, 2) != 2) _exit(11);
        char byte;
        [[maybe_unused]] const auto got = read(hold[0], &byte, 1);  // holds the names until told
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    char result[2] = {0, 0};
    ASSERT_EQ(read(report[0], result, 2), 2);
    EXPECT_EQ(result[0], 8) << "the names outside the private folder are free for anybody to claim";
    EXPECT_EQ(result[1], 0) << "the private folder lets another user in";

    first.signal(SIGCONT);
    ASSERT_TRUE(testing_support::waitUntil([&] { return Contains(first.output(), "lab_process"); }));
    EXPECT_FALSE(Contains(first.output(), "not reachable")) << first.output();
    EXPECT_TRUE(RaiseBySecondStart(first, start(), folder_ / "second.txt")) << first.output();

    close(hold[1]);
    int status = 0;
    EXPECT_EQ(waitpid(squatter, &status, 0), squatter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(report[0]);
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0);
}

}  // namespace
