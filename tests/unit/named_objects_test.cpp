// Where named objects live, and the bounds of the window services between
// processes of one user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pexavo/forms.h"
#include "pexavo/platform/win32.h"
#include "pexavo/platform/window_registry.h"
#include "wait.h"
#include "window_wire.h"

namespace {

namespace fs = std::filesystem;

// A test of its own: its session, and a runtime folder it may set as
// XDG_RUNTIME_DIR.
class NamedObjects : public ::testing::Test {
protected:
    // Each test process gets its own session, named after its process id, so two runs of this
    // suite at once use separate folders. The runtime folder is set to exactly 0700, the mode the
    // first case below expects the library to accept. The base folder keeps search rights for
    // others.
    void SetUp() override {
        session_ = "named-objects-" + std::to_string(getpid());
        // PEXAVO_SESSION picks the session subfolder. The last argument 1 replaces any value
        // already set.
        setenv("PEXAVO_SESSION", session_.c_str(), 1);
        base_ = fs::temp_directory_path() / session_;
        runtime_ = base_ / "run";
        fs::create_directories(runtime_);
        fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(runtime_, fs::perms::owner_all);
        // With XDG_RUNTIME_DIR on the closed run folder, named objects are expected under
        // run/pexavo/<session>, which is the path sessionFolder builds.
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    // Both variables are unset so that later tests see neither. Removing base_ also takes away
    // run-real and elsewhere, which some cases make beside run.
    void TearDown() override {
        unsetenv("PEXAVO_SESSION");
        unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(base_);
    }
    // This is where this session's objects go when the runtime folder is accepted:
    // <runtime>/pexavo/<session>.
    fs::path sessionFolder() const { return runtime_ / "pexavo" / session_; }

    std::string session_;
    fs::path base_;
    fs::path runtime_;
};

// When the runtime folder is refused, the expected folder is /tmp/pexavo-<effective uid>, one for
// each user.
fs::path FallbackFolder() { return fs::path("/tmp") / ("pexavo-" + std::to_string(geteuid())); }

// lstat reports a symbolic link's own mode, not its target's. The mask keeps the permission and
// special bits. A failed lstat gives 01000000, which lies outside that mask, so a missing path
// never compares equal to 0700.
unsigned Mode(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 01000000;
}

// Which runtime folders are taken, and which give way to the fallback folder.
TEST_F(NamedObjects, RuntimeFolderIsUsedOnlyWhenItIsTheUsersOwnAndClosed) {
    // prepare changes a fresh 0700 runtime folder. uses_runtime says whether the block should then
    // appear under that folder or under the fallback folder.
    struct Case {
        const char* name;
        bool needs_root;
        void (*prepare)(const fs::path& runtime);
        bool uses_runtime;
    };
    const Case cases[] = {
        {"own, mode 0700", false, [](const fs::path&) {}, true},
        {"own, mode 0755", false,
         [](const fs::path& runtime) { ASSERT_EQ(chmod(runtime.c_str(), 0755), 0); }, false},
        {"own, mode 0750", false,
         [](const fs::path& runtime) { ASSERT_EQ(chmod(runtime.c_str(), 0750), 0); }, false},
        {"own, mode 0710", false,
         [](const fs::path& runtime) { ASSERT_EQ(chmod(runtime.c_str(), 0710), 0); }, false},
        {"another user's", true,
         [](const fs::path& runtime) { ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0); }, false},
        {"a symbolic link to the user's own", false,
         [](const fs::path& runtime) {
             // The real folder is moved aside and the runtime path becomes a link to it. The path
             // then reaches the user's own 0700 folder, but only through a link.
             fs::rename(runtime, runtime.string() + "-real");
             fs::create_directory_symlink(runtime.string() + "-real", runtime);
         },
         false},
        {"relative", false, [](const fs::path&) { setenv("XDG_RUNTIME_DIR", "run", 1); }, false},
        {"unset", false, [](const fs::path&) { unsetenv("XDG_RUNTIME_DIR"); }, false},
    };
    // Each case starts again from a fresh 0700 runtime folder and a fresh variable, because the
    // case before may have changed its mode or owner, replaced it with a link, or unset the
    // variable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // chown to another user needs root, so that case is skipped for other users.
        if (c.needs_root && geteuid() != 0) continue;  // only root can give a folder away
        fs::remove_all(runtime_);
        // This clears the run-real folder that the link case leaves behind.
        fs::remove_all(runtime_.string() + "-real");
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        c.prepare(runtime_);

        // A named, 4-byte shared block is expected to appear as the file block-Probe inside the
        // chosen session folder.
        HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "Probe");
        ASSERT_NE(block, nullptr);
        const fs::path folder = c.uses_runtime ? runtime_ / "pexavo" : FallbackFolder();
        EXPECT_TRUE(fs::exists(folder / session_ / "block-Probe"));
        // The chosen folder and its session folder must both be exactly 0700, whichever of the two
        // was chosen.
        EXPECT_EQ(Mode(folder), 0700u);
        EXPECT_EQ(Mode(folder / session_), 0700u);
        // When the runtime folder is refused, nothing may have been made through a link into its
        // real target either.
        if (!c.uses_runtime) {
            EXPECT_FALSE(fs::exists(runtime_.string() + "-real/pexavo"));
        }
        // Closing the only handle must remove the session folder as well as the block.
        EXPECT_TRUE(CloseHandle(block));
        EXPECT_FALSE(fs::exists(folder / session_)) << "the last holder takes its name and folder away";
    }
}

// Makes the folder and its parents up from the runtime folder with mode 0700.
void MakeClosedFolders(const fs::path& folder) {
    // Creates the chain, then sets 0700 on each folder from the deepest up. It stops at the
    // component named run and leaves that one as it is. For run/pexavo/<session>, both <session>
    // and pexavo are changed. The folder must lie below a component named run.
    fs::create_directories(folder);
    for (fs::path p = folder; p.filename() != "run"; p = p.parent_path()) ASSERT_EQ(chmod(p.c_str(), 0700), 0);
}

// A folder or object on the way that is not the user's own, or a link, is
// refused as denied, with its reason: neither "it exists" nor "there is none".
TEST_F(NamedObjects, ForeignOrLinkedNamesAreDenied) {
    // elsewhere is a target outside the runtime folder, for the cases that plant links.
    fs::create_directories(base_ / "elsewhere");
    struct Case {
        const char* reason;
        bool needs_root;
        void (*prepare)(const fs::path& session_folder, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"run/pexavo is a symbolic link", false,
         [](const fs::path& session, const fs::path& elsewhere) {
             // The pexavo folder itself, the parent of the session folder, becomes a link to
             // elsewhere.
             fs::create_directory_symlink(elsewhere, session.parent_path());
         }},
        {"can be entered by other users (mode 0711)", false,
         [](const fs::path& session, const fs::path&) {
             // Everything is closed except the session folder, which gets 0711 so that others may
             // enter it.
             MakeClosedFolders(session);
             ASSERT_EQ(chmod(session.c_str(), 0711), 0);
         }},
        // The user's group is other users too.
        {"can be entered by other users (mode 0750)", false,
         [](const fs::path& session, const fs::path&) {
             MakeClosedFolders(session);
             // Here the pexavo folder is the one opened up, to group members only.
             ASSERT_EQ(chmod(session.parent_path().c_str(), 0750), 0);
         }},
        {"can be entered by other users (mode 0710)", false,
         [](const fs::path& session, const fs::path&) {
             MakeClosedFolders(session);
             ASSERT_EQ(chmod(session.c_str(), 0710), 0);
         }},
        {"block-Probe is a symbolic link", false,
         [](const fs::path& session, const fs::path& elsewhere) {
             MakeClosedFolders(session);
             std::FILE* file = std::fopen((elsewhere / "target").c_str(), "w");
             ASSERT_NE(file, nullptr);
             std::fclose(file);
             // The link points at a regular file that exists, so only the link itself can be the
             // reason for refusal.
             fs::create_symlink(elsewhere / "target", session / "block-Probe");
         }},
        {"block-Probe is not a regular file", false,
         [](const fs::path& session, const fs::path&) { MakeClosedFolders(session / "block-Probe"); }},
        {"block-Probe belongs to user 65534", true,
         [](const fs::path& session, const fs::path&) {
             MakeClosedFolders(session);
             // A real 0600 file is made and then handed to user 65534, which needs root.
             int fd = open((session / "block-Probe").c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             close(fd);
             ASSERT_EQ(chown((session / "block-Probe").c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.needs_root && geteuid() != 0) continue;
        // Only the pexavo tree is removed. run stays at 0700 with the variable pointing to it, so
        // each case builds its own tree from nothing.
        fs::remove_all(runtime_ / "pexavo");
        c.prepare(sessionFolder(), base_ / "elsewhere");
        // Cleared first, so that ERROR_ACCESS_DENIED afterwards can only come from this call.
        SetLastError(0);
        ::testing::internal::CaptureStderr();
        HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "Probe");
        // The library's stderr must contain the case's reason text word for word.
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        // If a case wrongly succeeded, its handle is closed so that it does not outlive the case.
        if (block != nullptr) CloseHandle(block);
        // Nothing may have been made in elsewhere by following a link.
        EXPECT_FALSE(fs::exists(base_ / "elsewhere" / session_)) << "nothing was made through the link";
    }
}

// Every setting of the session gives a folder of its own: names that are no
// folder name ("." and "..", or too long for one) are encoded, and still
// share their objects within the session and with no other.
TEST_F(NamedObjects, EverySessionNameGivesAFolderOfItsOwn) {
    // 300 and 600 characters exceed Linux's 255-byte limit on a name. The two 300-character names
    // share their first 300 characters, so cutting a name short would merge them. The test expects
    // six separate folders, so ".", ".." and "%2E" must map to three different folders.
    const std::string long_name(300, 's');
    const std::string sessions[] = {".", "..", "%2E", long_name, long_name + "2", std::string(600, 's')};
    std::vector<HANDLE> held;
    for (const std::string& session : sessions) {
        // The trace shows the first 8 characters and the length, because the full names run up to
        // 600 characters.
        SCOPED_TRACE(session.substr(0, 8) + " (" + std::to_string(session.size()) + ")");
        setenv("PEXAVO_SESSION", session.c_str(), 1);
        // For the first create in each session to be new, it must not find an object of another
        // session. ERROR_ALREADY_EXISTS here would mean it did.
        SetLastError(0);
        HANDLE first = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "Probe");
        ASSERT_NE(first, nullptr) << GetLastError();
        EXPECT_NE(GetLastError(), ERROR_ALREADY_EXISTS) << "shared with another session";
        // The same name in the same session opens the existing object, and the call reports
        // ERROR_ALREADY_EXISTS.
        HANDLE second = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "Probe");
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "not shared within the session";
        // Every handle stays open until the listing. Closing the last handle removes a session's
        // folder, as the first test shows.
        held.push_back(first);
        held.push_back(second);
    }
    std::vector<std::string> folders;
    // Each entry is one session folder. This fixture's own session has created nothing here, so
    // the count must be exactly six.
    for (const auto& entry : fs::directory_iterator(runtime_ / "pexavo")) {
        folders.push_back(entry.path().filename().string());
        EXPECT_TRUE(fs::exists(entry.path() / "block-Probe")) << folders.back();
    }
    EXPECT_EQ(folders.size(), std::size(sessions));
    for (HANDLE block : held) EXPECT_TRUE(CloseHandle(block));
    // Puts back the fixture's session for anything that runs after this loop.
    setenv("PEXAVO_SESSION", session_.c_str(), 1);
}

// A process with a window whose loop runs only when the parent says so.
class WindowProcess {
public:
    // The child runs run() and leaves with _exit, so it never returns into the test framework or
    // runs the parent's exit handlers. The parent closes the pipe ends it does not use and blocks
    // until the child sends its 4-byte window handle. If that read fails, handle_ stays null,
    // which every test checks first.
    WindowProcess() {
        if (pipe(to_parent_) != 0 || pipe(to_child_) != 0) return;
        // Flushed before fork so that buffered output is not written by both processes.
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) _exit(run());
        close(to_parent_[1]);
        close(to_child_[0]);
        std::uint32_t value = 0;
        if (read(to_parent_[0], &value, sizeof value) == sizeof value)
            handle_ = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value));
    }
    // Closing the write end gives the child end of file. If its loop has not started, its blocking
    // read returns 0 and it exits. If the loop is running, poll reports the pipe readable and
    // RunUntil stops. waitpid then reaps the child.
    ~WindowProcess() {
        close(to_child_[1]);  // ends the child's loop
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        close(to_parent_[0]);
    }
    HWND handle() const { return handle_; }
    // One byte wakes the child's first read and starts its loop. That read consumes the byte, so
    // the loop then runs until the pipe is closed or 60 seconds pass.
    void runLoop() const { [[maybe_unused]] auto written = write(to_child_[1], "r", 1); }

private:
    // Runs in the child, which inherits PEXAVO_SESSION and XDG_RUNTIME_DIR from SetUp. Its
    // window's objects therefore sit in the parent's session folder.
    int run() {
        close(to_parent_[0]);
        close(to_child_[1]);
        vcl::TApplication app;
        auto* form = new vcl::TForm(&app, "Probe");
        // The handle is cut to 32 bits to travel through the pipe, and the parent widens it back.
        auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(form->Handle()));
        if (write(to_parent_[1], &value, sizeof value) != sizeof value) return 10;
        // No loop yet: posted messages wait.
        char byte = 0;
        // Until this byte arrives no messages are taken. Posts pile up in the queue, and the
        // capped-count test relies on that. If the parent closes the pipe first, the read gives 0
        // and the child exits without ever running its loop.
        if (read(to_child_[0], &byte, 1) != 1) return 0;
        app.RunUntil(
            [&] {
                pollfd p{to_child_[0], POLLIN, 0};
                return poll(&p, 1, 0) == 1;
            },
            std::chrono::seconds(60));
        return 0;
    }

    // -1 and null mean not made. pid_ stays -1 if a pipe failed, so the destructor waits for
    // nothing.
    int to_parent_[2] = {-1, -1};
    int to_child_[2] = {-1, -1};
    pid_t pid_ = -1;
    HWND handle_ = nullptr;
};

TEST_F(NamedObjects, PostedMessagesOfAnotherProcessAreCappedByCount) {
    WindowProcess window;
    ASSERT_NE(window.handle(), nullptr);
    std::size_t accepted = 0, refused = 0;
    // The child's loop is not running, so nothing drains the queue. With a cap of 16, the 64 posts
    // would give 16 accepted and 48 refused.
    for (std::size_t i = 0; i < 4 * platform::kMostPendingMessages; ++i) {
        // Cleared before each post, so that a refusal's error code belongs to that post.
        SetLastError(0);
        if (PostMessageA(window.handle(), WM_SYSCOMMAND, SC_RESTORE, 0)) {
            ++accepted;
        } else {
            ++refused;
            EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
        }
    }
    EXPECT_EQ(accepted, platform::kMostPendingMessages);
    EXPECT_EQ(refused, 3 * platform::kMostPendingMessages);
    // Still served while its queue is full.
    EXPECT_TRUE(SetForegroundWindow(window.handle()));

    // Once the window's thread has taken its messages, posts are taken again.
    window.runLoop();
    // The loop drains the queue asynchronously, so posting is retried until one is accepted.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return PostMessageA(window.handle(), WM_SYSCOMMAND, SC_RESTORE, 0) == TRUE; }));
}

// A raw connection to a window's socket, as any process of the user can make.
class Connection {
public:
    // The folder is opened as an O_PATH descriptor and reached through /proc/self/fd/<n>. The
    // socket address then stays short enough for sun_path, however long the folder's own path is.
    Connection(const fs::path& folder, HWND window) {
        folder_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // SOCK_SEQPACKET keeps message boundaries, so each request and each answer travels as one
        // packet.
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const auto handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
        const std::string path =
            "/proc/self/fd/" + std::to_string(folder_) + "/" + platform::wire::socketName(handle);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy leaves the last byte of sun_path zero, as address{} set it.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // A connection can succeed and still be closed at once afterwards, which is what happens
        // to the ninth connection below.
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() {
        close(fd_);
        close(folder_);
    }
    bool connected() const { return connected_; }

    // Sends one request for the visible flag; true when it was answered.
    bool ask(std::uint32_t id) const {
        // A visible-flag request carrying the caller's id, with its remaining fields zero.
        platform::wire::Request request{platform::wire::kMagic, platform::wire::OpVisible, id, 0, 0, 0};
        // MSG_NOSIGNAL makes a send on a socket the window has closed fail with an error instead
        // of raising SIGPIPE in the test.
        if (send(fd_, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
        return answered(id);
    }

    // Waits up to 10 seconds. The result is true only for a complete Answer that carries the same
    // id, so end of file, a short packet or another id all give false.
    bool answered(std::uint32_t id) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        platform::wire::Answer answer{};
        return recv(fd_, &answer, sizeof answer, 0) == static_cast<ssize_t>(sizeof answer) && answer.id == id;
    }

    // The window closed its end: a read gives end of file.
    bool closedByWindow() const {
        // Once poll reports the socket readable, a non-blocking recv that returns 0 means end of
        // file rather than data.
        pollfd p{fd_, POLLIN, 0};
        char byte;
        return poll(&p, 1, 10000) == 1 && recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int folder_ = -1;
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(NamedObjects, WindowServesFewRequestsPerConnectionAndFewConnectionsAtOnce) {
    WindowProcess window;
    ASSERT_NE(window.handle(), nullptr);

    // Eight requests on one connection are answered; the ninth ends it.
    {
        // Both processes share the session folder, so the window's socket is found there.
        Connection one(sessionFolder(), window.handle());
        ASSERT_TRUE(one.connected());
        // ask returns false once the window has ended the connection, so the ninth request fails.
        for (std::uint32_t id = 1; id <= 8; ++id) EXPECT_TRUE(one.ask(id)) << id;
        EXPECT_FALSE(one.ask(9));
    }

    // Eight idle connections are kept; the ninth is closed at once.
    std::vector<std::unique_ptr<Connection>> idle;
    // Each connection uses one of its eight requests to prove it was accepted and served. The ids
    // 100 to 107 keep their answers distinct.
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<Connection>(sessionFolder(), window.handle()));
        ASSERT_TRUE(idle.back()->connected());
        ASSERT_TRUE(idle.back()->ask(100 + static_cast<std::uint32_t>(i)));  // each is really served
    }
    // While eight connections are held open, the window closes the ninth as soon as it arrives.
    Connection ninth(sessionFolder(), window.handle());
    EXPECT_TRUE(ninth.closedByWindow());
    // The services of the window still answer once those are gone.
    idle.clear();
    EXPECT_TRUE(testing_support::waitUntil([&] { return SetForegroundWindow(window.handle()) == TRUE; }));
}

}  // namespace
