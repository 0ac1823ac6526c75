// The window class library and the window, shared memory and OS version
// services: settings files, conversions, controls and their trace, dialogs, and the
// services that reach across processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pexavo/forms.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/platform/win32.h"

namespace {

namespace fs = std::filesystem;

// A folder of this process's own under the temporary directory, created on every call; creation
// does nothing once it exists. Separate processes never share files this way. The folder is not
// removed here.
fs::path TempFolder() {
    fs::path folder = fs::temp_directory_path() / ("forms-test-" + std::to_string(getpid()));
    fs::create_directories(folder);
    return folder;
}

// Binary mode writes "\r\n" and every other byte unchanged, so the tests control the line ends
// exactly. An existing file of that name is overwritten.
fs::path WriteFile(const std::string& name, const std::string& content) {
    fs::path path = TempFolder() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// True only for a line equal to `line` in full; a substring does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

// ---- settings files ----

TEST(IniFile, MatchesSectionsKeysAndValuesAsTheProfileRoutines) {
    // 3000 characters is longer than the 2047 a value is cut to, so this key shows the cut.
    const std::string long_value(3000, 'v');
    // The section wanted is spelled "[  VortanUpdateTool  ]", with blanks and CR LF line ends. The
    // later "[vortanupdatetool]" differs from it only in case. "late" is not found under
    // VortanUpdateTool, which shows that only the first section matching the name is searched.
    fs::path path = WriteFile("settings.ini",
                              "; a comment\n"
                              "[Other]\n"
                              "box_firmware_version=WRONG\n"
                              "[  VortanUpdateTool  ]\r\n"
                              "software_version = V2.0.0 \r\n"
                              "Box_Firmware_Version=\"F1920513\"\n"
                              "box_bootloader_version='F1930207'\n"
                              "box_bootloader_filename=boot.hex\n"
                              "empty_value=\n"
                              "mismatched=\"abc'\n"
                              "lonely=\"\n"
                              "inner=\"a\"b\"\n"
                              "tabbed\t=\tvalue with tab\t\n"
                              "  ;hidden=1\n"
                              "dup=first\n"
                              "dup=second\n"
                              "long=" + long_value + "\n"
                              "[Spaced]\n"
                              "box_bootloader_filename =spaced.hex\n"
                              "[vortanupdatetool]\n"
                              "late=not read\n");
    vcl::TIniFile ini(path.string());
    struct Case {
        const char* section;
        const char* key;
        std::string expected;
    };
    // What the cases show, traced through the file. Names of sections and keys match trimmed and
    // case-insensitively. Values are trimmed, and one matching pair of outer quotes of either kind
    // is removed. An unmatched or lone quote stays, and a quote inside stays ("a\"b"). An indented
    // ';' line is a comment. The first of duplicate keys wins.
    const Case cases[] = {
        {"VortanUpdateTool", "software_version", "V2.0.0"},
        {" vortanupdatetool ", "BOX_FIRMWARE_VERSION", "F1920513"},
        {"VortanUpdateTool", "box_bootloader_version", "F1930207"},
        {"VortanUpdateTool", "box_bootloader_filename ", "boot.hex"},
        {"Spaced", "box_bootloader_filename ", "spaced.hex"},
        {"VortanUpdateTool", "empty_value", ""},
        {"VortanUpdateTool", "mismatched", "\"abc'"},
        {"VortanUpdateTool", "lonely", "\""},
        {"VortanUpdateTool", "inner", "a\"b"},
        {"VortanUpdateTool", "tabbed", "value with tab"},
        {"VortanUpdateTool", ";hidden", "fallback"},
        {"VortanUpdateTool", "dup", "first"},
        {"VortanUpdateTool", "long", long_value.substr(0, 2047)},
        {"VortanUpdateTool", "late", "fallback"},
        {"VortanUpdateTool", "absent", "fallback"},
        {"Other", "box_firmware_version", "WRONG"},
        {"Missing", "software_version", "fallback"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ini.ReadString(c.section, c.key, "fallback"), c.expected) << c.section << " / " << c.key;

    // A file that does not exist gives the default for every key.
    EXPECT_EQ(vcl::TIniFile((TempFolder() / "none.ini").string()).ReadString("VortanUpdateTool", "software_version",
                                                                             "V1.1.1"),
              "V1.1.1");
}

// "0x10" gives 16. "yes" is not a number, so the default 0 is returned. " -12 " is trimmed before
// conversion, although StrToIntDef itself refuses blanks. An empty value falls back to the default
// 7, exactly as an absent key does.
TEST(IniFile, ReadsIntegersAsDecimalOrHexText) {
    fs::path path = WriteFile("numbers.ini",
                              "[VortanUpdateTool]\n"
                              "hex=0x10\n"
                              "word=yes\n"
                              "negative= -12 \n"
                              "empty=\n");
    vcl::TIniFile ini(path.string());
    EXPECT_EQ(ini.ReadInteger("VortanUpdateTool", "hex", 0), 16);
    EXPECT_EQ(ini.ReadInteger("VortanUpdateTool", "word", 0), 0);
    EXPECT_EQ(ini.ReadInteger("VortanUpdateTool", "negative", 0), -12);
    EXPECT_EQ(ini.ReadInteger("VortanUpdateTool", "empty", 7), 7);
    EXPECT_EQ(ini.ReadInteger("VortanUpdateTool", "absent", 7), 7);
}

// Accepted: decimal with an optional sign inside int's range, and 0x or 0X hex of up to 32 bits
// taken as a bit pattern ("0xFFFFFFFF" gives -1). Everything else falls back: overflow, a negative
// hex value, a '$' prefix, blanks, trailing letters and empty text. The fallback 4242 equals no
// accepted result in the table.
TEST(Conversions, StrToIntDefTakesDecimalOrPrefixedHexOnly) {
    struct Case {
        const char* text;
        int expected;
    };
    const int fb = 4242;
    const Case cases[] = {
        {"0", 0},           {"-5", -5},          {"+7", 7},          {"0010", 10},
        {"2147483647", INT_MAX}, {"2147483648", fb}, {"-2147483648", INT_MIN}, {"-2147483649", fb},
        {"0x10", 16},       {"0X1f", 31},        {"0xFFFFFFFF", -1}, {"0x100000000", fb},
        {"0x", fb},         {"0xG", fb},         {"-0x10", fb},      {"$10", fb},
        {"", fb},           {"-", fb},           {" 5", fb},         {"5 ", fb},
        {"12a", fb},        {"99999999999999999999", fb},
    };
    for (const Case& c : cases) EXPECT_EQ(vcl::StrToIntDef(c.text, fb), c.expected) << '"' << c.text << '"';
}

// ExtractFilePath keeps the trailing slash and gives "" for a bare name. ChangeFileExt replaces
// only a dot in the last component, so "app.d/prog" gains ".ini" and "a.b.c" loses only ".c". Trim
// also removes control characters such as \x01. IntToHex pads to the width given but never cuts
// digits.
TEST(Conversions, FileAndStringRoutines) {
    EXPECT_EQ(vcl::ExtractFilePath("/opt/app/TrelixUpDateFW"), "/opt/app/");
    EXPECT_EQ(vcl::ExtractFilePath("TrelixUpDateFW"), "");
    EXPECT_EQ(vcl::ChangeFileExt("/opt/app/TrelixUpDateFW", ".ini"), "/opt/app/TrelixUpDateFW.ini");
    EXPECT_EQ(vcl::ChangeFileExt("/opt/app/Renamed.exe", ".ini"), "/opt/app/Renamed.ini");
    EXPECT_EQ(vcl::ChangeFileExt("/opt/app.d/prog", ".ini"), "/opt/app.d/prog.ini");
    EXPECT_EQ(vcl::ChangeFileExt("/opt/a.b.c", ".ini"), "/opt/a.b.ini");
    EXPECT_EQ(vcl::Trim("\t\r\n F1920512 \x01"), "F1920512");
    EXPECT_EQ(vcl::Trim(" \t "), "");
    EXPECT_EQ(vcl::IntToHex(0x1E9541, 8), "001E9541");
    EXPECT_EQ(vcl::IntToHex(0xABCDEF12u, 2), "ABCDEF12");
    EXPECT_EQ(vcl::IntToStr(-42), "-42");

    fs::path file = WriteFile("exists.txt", "x");
    EXPECT_TRUE(vcl::FileExists(file.string()));
    EXPECT_FALSE(vcl::FileExists(TempFolder().string()));  // a folder is no file
    EXPECT_FALSE(vcl::FileExists((TempFolder() / "absent").string()));

    // ParamStr(0) must be the absolute path that /proc/self/exe points to.
    std::string program = vcl::ParamStr(0);
    EXPECT_EQ(program, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(program.front(), '/');
}

// ---- controls, their trace and the application ----

class FormFixture : public ::testing::Test {
protected:
    // Messages recorded by earlier tests are cleared, so each test counts only its own dialogs.
    void SetUp() override { platform::clearShownMessages(); }
    void TearDown() override { platform::setMessageHandler(nullptr); }
    vcl::TApplication app;
};

// Setting the value a control already shows adds no line, and the colour appears as six hex
// digits. History records every SetPosition call, repeats included, after clamping. So three calls
// give {30, 30, 100} while the output holds only two lines, and 150 is held at 100.
TEST_F(FormFixture, EveryVisibleChangeIsOneLineOfTheForm) {
    auto* form = new vcl::TForm(&app, "UpdateFW");
    auto* label = new vcl::TLabel(form, "lab_process");
    auto* button = new vcl::TCnButton(form, "btn_update_fw");
    auto* bar = new vcl::TProgressBar(form, "ProgressBar1");

    form->SetCaption("Pexavo Update Firmware V1.1.1");
    label->SetCaption("Ready to Update");
    label->SetCaption("Ready to Update");  // no change, no line
    label->Font.SetColor(vcl::clPurple);
    button->SetEnabled(false);
    button->SetEnabled(false);
    button->SetCaption("Loading Firmware");
    bar->SetPosition(30);
    bar->SetPosition(30);
    bar->SetPosition(150);  // held to the range

    const std::vector<std::string> expected = {
        "UpdateFW: \"Pexavo Update Firmware V1.1.1\"",
        "lab_process: \"Ready to Update\"",
        "lab_process: colour 800080",
        "btn_update_fw: disabled",
        "btn_update_fw: \"Loading Firmware\"",
        "ProgressBar1: 30",
        "ProgressBar1: 100",
    };
    EXPECT_EQ(form->Output(), expected);
    EXPECT_EQ(bar->History(), (std::vector<int>{30, 30, 100}));
    EXPECT_EQ(label->Caption(), "Ready to Update");

    // Deleting the label first detaches it from its form. The form, owned by the application,
    // deletes the remaining controls.
    delete label;  // a control deleted first leaves its form; the form deletes the rest
}

// A window left open prints every change but keeps only the latest lines.
TEST_F(FormFixture, TheOutputKeepsTheLatestLinesAndPrintsThemAll) {
    auto* form = new vcl::TForm(&app, "UpdateFW");
    auto* label = new vcl::TLabel(form, "lab_process");
    constexpr std::size_t kKept = vcl::TForm::kKeptOutputLines;
    constexpr std::size_t kWritten = kKept + 5;
    auto line = [](std::size_t i) { return "lab_process: \"" + std::to_string(i) + "\""; };

    ::testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < kWritten; ++i) label->SetCaption(std::to_string(i));
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(static_cast<std::size_t>(std::count(printed.begin(), printed.end(), '\n')), kWritten);
    EXPECT_NE(printed.find(line(0) + "\n"), std::string::npos);
    EXPECT_EQ(form->OutputLines(), kWritten);
    const std::vector<std::string> kept = form->Output();
    ASSERT_EQ(kept.size(), kKept);
    EXPECT_EQ(kept.front(), line(5));
    EXPECT_EQ(kept.back(), line(kWritten - 1));

    // OutputSince(n) gives the lines from the n-th written (counting from 0) to the end. It gives
    // no result when any of them has already been dropped; here that is n of 0 to 4. It gives an
    // empty list when n is at or past the count written.
    EXPECT_FALSE(form->OutputSince(0));
    EXPECT_FALSE(form->OutputSince(4));
    EXPECT_EQ(form->OutputSince(5), kept);
    EXPECT_EQ(form->OutputSince(kWritten - 2), (std::vector<std::string>{line(kWritten - 2), line(kWritten - 1)}));
    EXPECT_EQ(form->OutputSince(kWritten), std::vector<std::string>{});
    EXPECT_EQ(form->OutputSince(kWritten + 10), std::vector<std::string>{});
}

// CreateForm builds the form and fills the pointer passed in. OnCreate runs once, on the UI
// thread, before the form is visible. The first form created becomes MainForm and is shown; the
// second does not replace it.
TEST_F(FormFixture, CreateFormRunsOnCreateOnceThenShowsTheFirstFormAsMain) {
    struct Window : vcl::TForm {
        explicit Window(vcl::TApplication* owner) : vcl::TForm(owner, "Window") {
            OnCreate = [this](vcl::TObject*) {
                ++created;
                visible_in_create = Visible();
                on_ui = vcl::Application->OnUiThread();
            };
        }
        int created = 0;
        bool visible_in_create = true;
        bool on_ui = false;
    };
    Window* first = nullptr;
    Window* second = nullptr;
    app.CreateForm(first);
    app.CreateForm(second);
    EXPECT_EQ(app.MainForm(), first);
    EXPECT_EQ(first->created, 1);
    EXPECT_FALSE(first->visible_in_create);
    EXPECT_TRUE(first->on_ui);
    EXPECT_TRUE(first->Visible());
    EXPECT_TRUE(Contains(first->Output(), "Window: shown"));

    // Closing the main form ends the loop; work queued before runs first.
    bool ran = false;
    // Queued work runs in queue order. So `ran` is set before the second item closes the main
    // form, and that close ends Run.
    app.Queue([&] { ran = true; });
    app.Queue([&] { first->Close(); });
    app.Run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(first->Visible());
}

// An empty caption is replaced by the application's Title, and the box answers 1. The exception
// thrown in the first queued item is caught and shown, and the second item still runs in the same
// ProcessMessages call.
TEST_F(FormFixture, MessageBoxesAndExceptionsAreShownWithTheTitle) {
    app.Title = "Pexavo";
    EXPECT_EQ(app.MessageBox("text", "", 0), 1);
    app.ShowException(vcl::Exception("Access violation"));
    // An exception that escapes queued work is shown, and the loop goes on.
    app.Queue([] { throw std::runtime_error("from a handler"); });
    bool after = false;
    app.Queue([&] { after = true; });
    app.ProcessMessages();
    EXPECT_TRUE(after);

    auto shown = platform::shownMessages();
    // Three records in call order: the message box, the exception shown directly, and the one
    // caught from queued work.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].kind, "MessageBox");
    EXPECT_EQ(shown[0].caption, "Pexavo");
    EXPECT_EQ(shown[1].text, "Access violation");
    EXPECT_EQ(shown[1].caption, "Pexavo");
    EXPECT_EQ(shown[2].text, "from a handler");
}

// The caption comes from the dialog type (mtError gives "Error", mtWarning gives "Warning"). Only
// MessageDlgPos records a place. With only mbOK offered, both calls answer mrOk.
TEST_F(FormFixture, DialogsAreRecordedWithTypeAndPlace) {
    EXPECT_EQ(vcl::MessageDlgPos("Init WinUSB driver Error", vcl::TMsgDlgType::mtError, vcl::mbOK, 0, 130, 180),
              vcl::mrOk);
    EXPECT_EQ(vcl::MessageDlg("a. forbid to pull out pexavo in updating\r\n", vcl::TMsgDlgType::mtWarning,
                              vcl::mbOK, 0),
              vcl::mrOk);
    auto shown = platform::shownMessages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, "MessageDlg");
    EXPECT_EQ(shown[0].caption, "Error");
    EXPECT_EQ(shown[0].text, "Init WinUSB driver Error");
    EXPECT_TRUE(shown[0].placed);
    EXPECT_EQ(shown[0].x, 130);
    EXPECT_EQ(shown[0].y, 180);
    EXPECT_EQ(shown[1].caption, "Warning");
    EXPECT_FALSE(shown[1].placed);
}

// A form's handle is stable across calls, distinct from another form's and fits in 32 bits. The
// cross-process test relies on that last point when it sends a handle through a pipe as a uint32.
TEST_F(FormFixture, WindowsOfThisProcessAnswerByHandle) {
    auto* form = new vcl::TForm(&app, "UpdateFW");
    HWND handle = form->Handle();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(form->Handle(), handle);
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(handle), 0xFFFFFFFFu);
    EXPECT_NE((new vcl::TForm(&app, "Other"))->Handle(), handle);

    EXPECT_FALSE(IsWindowVisible(handle));
    // PostMessageA only queues the restore. The form becomes visible once RunUntil pumps the loop,
    // and RunUntil is true when the condition holds before the timeout.
    EXPECT_TRUE(PostMessageA(handle, WM_SYSCOMMAND, SC_RESTORE, 0));
    // A posted message waits for the message loop.
    EXPECT_FALSE(form->Visible());
    EXPECT_TRUE(app.RunUntil([&] { return form->Visible(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(IsWindowVisible(handle));
    EXPECT_TRUE(SetForegroundWindow(handle));
    EXPECT_TRUE(BringWindowToTop(handle));
    const std::vector<std::string> expected = {"UpdateFW: restored", "UpdateFW: brought to the foreground",
                                               "UpdateFW: brought to the top"};
    EXPECT_EQ(form->Output(), expected);

    // Once the form is deleted its handle is dead, and every call on it fails; a null handle fails
    // too.
    delete form;
    EXPECT_FALSE(IsWindowVisible(handle));
    EXPECT_FALSE(PostMessageA(handle, WM_SYSCOMMAND, SC_RESTORE, 0));
    EXPECT_FALSE(SetForegroundWindow(handle));
    EXPECT_FALSE(BringWindowToTop(nullptr));
}

// ---- across processes ----

// Each test gets a session of its own, so parallel runs never meet.
class SessionFixture : public ::testing::Test {
protected:
    // The session name and the runtime folder both carry the process id. The folder is owner-only,
    // and named mappings are created under it.
    void SetUp() override {
        session_ = "forms-test-" + std::to_string(getpid());
        setenv("PEXAVO_SESSION", session_.c_str(), 1);
        // Named objects go to a runtime folder of the test's own.
        runtime_ = fs::temp_directory_path() / ("forms-test-run-" + std::to_string(getpid()));
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    // Unsets both variables and removes the folder, with whatever objects were left inside it.
    void TearDown() override {
        unsetenv("PEXAVO_SESSION");
        unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(runtime_);
    }
    std::string session_;
    fs::path runtime_;
};

// Runs `body` in a child process; returns its exit status (or -1 when it died by a signal).
template <class Body>
pid_t Spawn(Body body) {
    // Flushing before fork keeps text buffered in the parent from being printed a second time by
    // the child.
    std::fflush(stdout);
    pid_t pid = fork();
    // _exit skips atexit handlers and stdio flushing, so the child's end leaves the parent's state
    // alone. The body's result becomes the exit code.
    if (pid == 0) _exit(body());
    return pid;
}

// Gives the child's exit code, -1 when a signal ended it, or -2 when waitpid fails.
int Reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens the 4-byte block as the updater does: 0 new, 1 existed, 2 failed; the value read in `value`.
int OpenBlock(HANDLE& mapping, std::uint32_t*& view) {
    // Cleared first, so an early failure leaves no stale pointer in `view`.
    view = nullptr;
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "TrelixUpDateFW");
    if (mapping == nullptr) return 2;
    // Read at once after the create call, before MapViewOfFile can change the last error.
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    view = static_cast<std::uint32_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4));
    if (view == nullptr) return 2;
    return existed ? 1 : 0;
}

TEST_F(SessionFixture, SharedBlockExistsWhileAnyProcessHoldsIt) {
    HANDLE mapping;
    std::uint32_t* view;
    // The first open in a fresh session creates the block, zero-filled.
    ASSERT_EQ(OpenBlock(mapping, view), 0);
    EXPECT_EQ(*view, 0u);
    *view = 0x12345678u;

    // A second start sees the block and what the first wrote into it.
    pid_t child = Spawn([] {
        HANDLE m;
        std::uint32_t* v;
        // A second process finds the block already there and reads what this one wrote.
        if (OpenBlock(m, v) != 1) return 10;
        return *v == 0x12345678u ? 0 : 11;
    });
    EXPECT_EQ(Reap(child), 0);

    // In this process too, and the object lives on while a view does.
    HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "TrelixUpDateFW");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CloseHandle(again));
    // Both handles are closed, but the view is still mapped. The child below therefore still
    // reports the block as existing (1).
    EXPECT_TRUE(CloseHandle(mapping));
    child = Spawn([] {
        HANDLE m;
        std::uint32_t* v;
        return OpenBlock(m, v);
    });
    EXPECT_EQ(Reap(child), 1);

    // Once every holder has let go, the next start is a first start again.
    EXPECT_TRUE(UnmapViewOfFile(view));
    // A view already unmapped cannot be unmapped again.
    EXPECT_FALSE(UnmapViewOfFile(view));
    child = Spawn([] {
        HANDLE m;
        std::uint32_t* v;
        int opened = OpenBlock(m, v);
        int result = opened == 0 && *v == 0 ? 0 : 20 + opened;
        // The last holder to let go removes the block: nothing stays behind.
        UnmapViewOfFile(v);
        CloseHandle(m);
        return result;
    });
    EXPECT_EQ(Reap(child), 0);
    // The pexavo folder under the runtime folder stays, but the session's own folder is removed
    // together with its last object.
    EXPECT_TRUE(fs::exists(runtime_ / "pexavo"));
    EXPECT_FALSE(fs::exists(runtime_ / "pexavo" / session_)) << "the session's folder goes with its last object";
}

// A holder killed by SIGKILL runs no cleanup. The next open must still create the block anew,
// zero-filled, not find what the dead process wrote. The child's return 11 is never reached.
TEST_F(SessionFixture, HolderThatDiedLeavesNoBlockBehind) {
    // The first instance crashes while it holds the block.
    pid_t child = Spawn([] {
        HANDLE m;
        std::uint32_t* v;
        if (OpenBlock(m, v) != 0) return 10;
        *v = 0xDEADBEEFu;
        kill(getpid(), SIGKILL);
        return 11;
    });
    EXPECT_EQ(Reap(child), -1);

    HANDLE mapping;
    std::uint32_t* view;
    ASSERT_EQ(OpenBlock(mapping, view), 0);
    EXPECT_EQ(*view, 0u);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

TEST_F(SessionFixture, MappingArgumentsAreChecked) {
    // A size of zero for a pagefile-backed block is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "Zero"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A protection value other than PAGE_READWRITE is refused here.
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, 0x40, 0, 4, "Exec"), nullptr);
    EXPECT_EQ(MapViewOfFile(nullptr, FILE_MAP_ALL_ACCESS, 0, 0, 4), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "Small");
    ASSERT_NE(mapping, nullptr);
    // A view larger than the 4-byte block fails. A size of 0 maps the whole block.
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 8), nullptr);  // beyond the block
    void* whole = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    EXPECT_NE(whole, nullptr);
    EXPECT_TRUE(UnmapViewOfFile(whole));
    EXPECT_TRUE(CloseHandle(mapping));
}

// The child reports its form's handle through to_parent. It then pumps its message loop until a
// byte arrives on to_child, so the parent's posted restore is handled in the child.
TEST_F(SessionFixture, WindowOfAnotherProcessIsRestoredAndBroughtToTheFront) {
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t child = Spawn([&] {
        vcl::TApplication app;
        auto* form = new vcl::TForm(&app, "UpdateFW");
        auto handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(form->Handle()));
        if (write(to_parent[1], &handle, sizeof handle) != sizeof handle) return 10;
        // The loop runs until the parent says it is done.
        char done = 0;
        bool told = app.RunUntil(
            [&] {
                pollfd p{to_child[0], POLLIN, 0};
                // A poll with zero timeout keeps the check from blocking, so the loop goes on
                // handling messages between checks.
                return poll(&p, 1, 0) == 1 && read(to_child[0], &done, 1) == 1;
            },
            std::chrono::seconds(60));
        if (!told) return 11;
        const std::vector<std::string> expected = {"UpdateFW: restored", "UpdateFW: brought to the foreground",
                                                   "UpdateFW: brought to the top"};
        if (form->Output() != expected) return 12;
        return form->Visible() ? 0 : 13;
    });
    std::uint32_t value = 0;
    ASSERT_EQ(read(to_parent[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value));
    EXPECT_NE(value, 0u);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_TRUE(PostMessageA(window, WM_SYSCOMMAND, SC_RESTORE, 0));
    bool visible = false;
    // Waits up to 2000 × 5 ms, that is 10 s, for the child to handle the restore.
    for (int i = 0; i < 2000 && !visible; ++i) {
        visible = IsWindowVisible(window) != FALSE;
        if (!visible) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(visible);
    EXPECT_TRUE(SetForegroundWindow(window));
    EXPECT_TRUE(BringWindowToTop(window));
    char done = 'd';
    ASSERT_EQ(write(to_child[1], &done, 1), 1);
    EXPECT_EQ(Reap(child), 0);

    // The window went with its process.
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_FALSE(PostMessageA(window, WM_SYSCOMMAND, SC_RESTORE, 0));
    EXPECT_FALSE(SetForegroundWindow(window));
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

// ---- the OS version ----

TEST(OsVersion, ReportsTheConfiguredVersion) {
    // 156 and 148 are the sizes of OSVERSIONINFOEXA and OSVERSIONINFOA; wServicePackMajor is
    // filled only in the larger one. PEXAVO_OS_VERSION gives "major.minor.build" and optional
    // service-pack text. Text that is not such a version, like "6.1", gives the default answer
    // 6.2.9200. "fail" makes the call fail, and so does a size below 148 or one that is neither
    // size.
    struct Case {
        const char* environment;  // null: unset
        DWORD size;
        BOOL result;
        DWORD major, minor, build;
        const char* service_pack;
        WORD service_pack_major;  // filled in the extended record only
    };
    const Case cases[] = {
        {nullptr, 156, TRUE, 6, 2, 9200, "", 0},
        {nullptr, 148, TRUE, 6, 2, 9200, "", 0},
        {"6.1.7601 Service Pack 1", 156, TRUE, 6, 1, 7601, "Service Pack 1", 1},
        {"10.0.19045", 156, TRUE, 10, 0, 19045, "", 0},
        {"5.1.2600 Service Pack 3", 148, TRUE, 5, 1, 2600, "Service Pack 3", 0},
        {"6.1", 156, TRUE, 6, 2, 9200, "", 0},  // not a version: the default answer
        {"fail", 156, FALSE, 0, 0, 0, "", 0},
        {nullptr, 155, FALSE, 0, 0, 0, "", 0},
        {nullptr, 0, FALSE, 0, 0, 0, "", 0},
    };
    for (const Case& c : cases) {
        if (c.environment)
            setenv("PEXAVO_OS_VERSION", c.environment, 1);
        else
            unsetenv("PEXAVO_OS_VERSION");
        // Zero-filled, so on failure every field checked stays 0.
        OSVERSIONINFOEXA info{};
        info.dwOSVersionInfoSize = c.size;
        // Clearing the last error first means the ERROR_INSUFFICIENT_BUFFER checked below comes
        // from this call.
        SetLastError(0);
        std::string label = std::string(c.environment ? c.environment : "(unset)") + " size " + std::to_string(c.size);
        ASSERT_EQ(GetVersionExA(&info), c.result) << label;
        EXPECT_EQ(info.dwMajorVersion, c.major) << label;
        EXPECT_EQ(info.dwMinorVersion, c.minor) << label;
        EXPECT_EQ(info.dwBuildNumber, c.build) << label;
        EXPECT_STREQ(info.szCSDVersion, c.service_pack) << label;
        EXPECT_EQ(info.wServicePackMajor, c.service_pack_major) << label;
        if (c.result) {
            EXPECT_EQ(info.dwPlatformId, 2u) << label;
        }
        if (!c.result && c.size != 156) {
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << label;
        }
    }
    // Unset so that later tests see the default answer.
    unsetenv("PEXAVO_OS_VERSION");
    EXPECT_FALSE(GetVersionExA(nullptr));
}

}  // namespace
