// The window class library the updater is built from: application object
// with its message loop on the user-interface thread, forms, labels, progress
// bar, the component pack's button and timer, threads with synchronous calls
// into the user-interface thread, modal message dialogs, profile (INI) files
// and the file and string routines the updater uses.
//
// Windows are drawn by Qt Widgets: the application object's message loop is
// Qt's event loop on the user-interface thread, which is the thread that
// first runs the application (its QApplication is made then, not when the
// library is loaded, and goes when the program ends). Beside the window, every
// visible change of a control (caption, colour, enabled state, position) is
// written as one line to standard output, "<control>: <what>", so the window
// can be followed in a terminal or a log; tests read the controls directly.
// Modal dialogs are real modal message boxes; each is also recorded as a
// message (runtime.h). With PEXAVO_DIALOG_AUTOCLOSE_MS set, a dialog answers
// OK by itself that many milliseconds after it came up (for scripts and tests).
//
// A program needs a display: DISPLAY (X11), WAYLAND_DISPLAY, or QT_QPA_PLATFORM
// (e.g. "offscreen", which draws into memory).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pexavo/platform/win32.h"

#define PEXAVO_FORMS_API __attribute__((visibility("default")))

namespace vcl {

using TColor = std::uint32_t;  // 0x00BBGGRR
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clGreen = 0x008000;
constexpr TColor clGray = 0x808080;
constexpr TColor clPurple = 0x800080;
constexpr TColor clWindowText = 0x80000008;
constexpr TColor clBtnFace = 0x8000000F;
constexpr TColor clGrayText = 0x80000011;

class PEXAVO_FORMS_API TObject {
public:
    virtual ~TObject();
};

using TNotifyEvent = std::function<void(TObject* sender)>;

// A failure the class library raises; shown by TApplication::ShowException.
class PEXAVO_FORMS_API Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }

private:
    std::string message_;
};

class PEXAVO_FORMS_API TFont {
public:
    std::string Name = "Tahoma";
    int Height = 11;
    TColor Color() const { return color_.load(); }
    void SetColor(TColor color);
    // Set by the owning control, so that changes are shown.
    std::function<void()> changed;

private:
    std::atomic<TColor> color_{clWindowText};
};

class TForm;
struct Internals;

enum class TAlign { alNone, alBottom };  // the library's own access to the classes' private state

// A control belongs to its form: the form deletes the controls still alive
// when it is destroyed; a control deleted earlier leaves its form.
class PEXAVO_FORMS_API TControl : public TObject {
public:
    TControl(TForm* owner, std::string name);
    ~TControl() override;
    const std::string& Name() const { return name_; }
    TForm* Owner() const { return owner_; }
    // The design: place and size (client pixels of the owner; a form's place is
    // on the screen), read when the window is first drawn.
    int Left = 0, Top = 0, Width = 0, Height = 0;
    // alBottom: the control spans the owner's client width at its bottom edge.
    TAlign Align = TAlign::alNone;

private:
    friend struct Internals;
    TForm* owner_;
    std::string name_;
    bool presented_ = false;  // the presenters know the control
};

class PEXAVO_FORMS_API TLabel : public TControl {
public:
    TLabel(TForm* owner, std::string name);
    std::string Caption() const;
    void SetCaption(const std::string& caption);
    TFont Font;
    TColor Color = clBtnFace;
    // The label takes the size of its text.
    bool AutoSize = true;

private:
    mutable std::mutex mutex_;
    std::string caption_;
};

class PEXAVO_FORMS_API TProgressBar : public TControl {
public:
    TProgressBar(TForm* owner, std::string name);
    int Min = 0, Max = 100;
    int Position() const { return position_.load(); }
    void SetPosition(int position);
    // Every position the bar has shown, in order (tests follow the progress by it):
    // one entry per SetPosition, repeats included, clamped to Min..Max.
    std::vector<int> History() const;

private:
    std::atomic<int> position_{0};
    mutable std::mutex mutex_;
    std::vector<int> history_;
};

// The component pack's button.
class PEXAVO_FORMS_API TCnButton : public TControl {
public:
    TCnButton(TForm* owner, std::string name);
    std::string Caption() const;
    void SetCaption(const std::string& caption);
    bool Enabled() const { return enabled_.load(); }
    void SetEnabled(bool enabled);
    TFont Font;
    TColor Color = clBtnFace, DownColor = clGreen, HotTrackColor = clGray;
    bool DownBold = false, HotTrackBold = false, FlatBorder = false, TabStop = true;
    TNotifyEvent OnClick;
    // The user clicks: runs OnClick on the user-interface thread when enabled.
    void Click();

private:
    mutable std::mutex mutex_;
    std::string caption_;
    std::atomic<bool> enabled_{true};
    std::shared_ptr<int> alive_;  // clicks queued for the user-interface thread check it
};

// The component pack's timer: OnTimer runs on the user-interface thread every
// Interval milliseconds (scaled) while Enabled. Enabling a disabled timer
// starts a new interval; disabling it drops a tick that has not run yet. While
// a tick waits for the user-interface thread no further one is queued, and
// none once the message loop has ended. An Interval of 0 gives no ticks.
class PEXAVO_FORMS_API TCnTimer : public TControl {
public:
    TCnTimer(TForm* owner, std::string name);
    ~TCnTimer() override;
    bool Enabled() const;
    void SetEnabled(bool enabled);
    std::uint32_t Interval = 1000;
    TNotifyEvent OnTimer;

private:
    struct State;
    std::shared_ptr<State> state_;
};

enum class TBorderStyle { bsSingle, bsSizeable };
enum class TPosition { poDesigned, poScreenCenter };
// The title bar's buttons.
enum TBorderIcon : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4 };

class TApplication;

class PEXAVO_FORMS_API TForm : public TControl {
public:
    explicit TForm(TApplication* owner, std::string name = "Form");
    ~TForm() override;
    std::string Caption() const;
    void SetCaption(const std::string& caption);
    int ClientWidth = 0, ClientHeight = 0;
    TBorderStyle BorderStyle = TBorderStyle::bsSizeable;
    unsigned BorderIcons = biSystemMenu | biMinimize | biMaximize;
    TPosition Position = TPosition::poDesigned;
    TColor Color = clBtnFace;
    TFont Font;
    // The window's icon: an image file's bytes (PNG); none when empty.
    std::vector<std::uint8_t> Icon;
    TNotifyEvent OnCreate;
    // Asked before the form closes (by Close, or by the user); setting
    // `can_close` to false keeps it open.
    std::function<void(TObject* sender, bool& can_close)> OnCloseQuery;
    // The window handle, a 32-bit value unique on this machine while the window exists.
    HWND Handle() const;
    bool Visible() const;
    void SetVisible(bool visible);
    // Closing the main form ends the application's message loop.
    void Close();
    // True while the window system shows the window (mapped and not
    // minimised), as the window itself last learnt it; any thread.
    bool ShownOnScreen() const;
    // The lines written for this window's controls: every one is printed,
    // and the latest kKeptOutputLines of them are kept, so a window left open
    // for days holds no more than one just opened.
    static constexpr std::size_t kKeptOutputLines = 1024;
    // The kept lines, in order.
    std::vector<std::string> Output() const;
    // How many lines were written in all: the number of the next line.
    std::uint64_t OutputLines() const;
    // The lines from number `first` on, in order; none when some of them are
    // no longer kept.
    std::optional<std::vector<std::string>> OutputSince(std::uint64_t first) const;
    void Write(const std::string& line) const;

private:
    friend struct Internals;
    struct State;
    std::unique_ptr<State> state_;
};

class PEXAVO_FORMS_API TApplication : public TObject {
public:
    TApplication();
    ~TApplication() override;
    void Initialize();
    bool MainFormOnTaskBar = false;
    std::string Title;

    // Constructs the form on the user-interface thread (the calling thread),
    // makes the first form created the main form, runs its OnCreate, and shows it.
    template <class F>
    void CreateForm(F*& reference) {
        reference = new F(this);
        AdoptForm(reference);
    }
    TForm* MainForm() const;

    // The message loop: runs queued work (timer ticks, synchronous calls, thread
    // completions, clicks) on this thread until the main form closes or Terminate.
    void Run();
    void ProcessMessages();
    // Runs the message loop until `done` holds (checked between messages) or
    // the real-time limit passes; true when `done` held. For tests and tools.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void Terminate();
    bool Terminated() const;
    // Runs `work` on the user-interface thread: at once when called there,
    // else queued and waited for.
    // True when it ran; false when it was dropped because the application
    // closed first.
    bool Synchronize(const std::function<void()>& work);
    // Queues `work` for the user-interface thread without waiting.
    void Queue(std::function<void()> work);
    bool OnUiThread() const;

    // The application object's message box (caption Title when empty).
    int MessageBox(const std::string& text, const std::string& caption, int flags);
    void ShowException(const std::exception& error);

private:
    friend struct Internals;
    void AdoptForm(TForm* form);
    struct State;
    std::unique_ptr<State> state_;
};

// The program's one application object. One is made when the library is
// loaded (and destroyed when the program ends); an application object made
// later takes its place until it is destroyed. The window system is reached
// only once a loop runs or a window is shown.
// Destroying the application drops the work still queued: a worker waiting
// in Synchronize then returns without the work having run, and a thread's
// completion handler no longer runs. Until then, work queued after the loop
// ended still runs whenever the user-interface thread processes messages.
PEXAVO_FORMS_API extern TApplication* Application;

// A worker thread. Created suspended or not; Start() runs Execute on a new
// thread. When Execute returns (or throws), OnTerminate runs on the
// user-interface thread while the worker waits; then, with FreeOnTerminate,
// the object deletes itself.
// A thread created not suspended starts once its creator is done with it:
// when the user-interface thread next runs its queued work, or at an earlier
// Start() or WaitFor() (a constructor cannot start a thread that calls its
// not yet constructed override of Execute).
class PEXAVO_FORMS_API TThread : public TObject {
public:
    explicit TThread(bool create_suspended);
    ~TThread() override;
    void Start();
    bool FreeOnTerminate = false;
    TNotifyEvent OnTerminate;
    // Waits for a thread that does not free itself.
    void WaitFor();

protected:
    virtual void Execute() = 0;
    // Runs `method` on the user-interface thread; the worker waits for it.
    // False when it was dropped because the application closed first.
    bool Synchronize(const std::function<void()>& method);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Modal message dialogs.
enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : unsigned { mbOK = 1 };
constexpr int mrOk = 1;
// Shown on the user-interface thread, top-left corner at (x, y); returns the button pressed.
PEXAVO_FORMS_API int MessageDlgPos(const std::string& message, TMsgDlgType type, unsigned buttons, int help_context,
                                   int x, int y);
PEXAVO_FORMS_API int MessageDlg(const std::string& message, TMsgDlgType type, unsigned buttons, int help_context);
// Draws the application message box `flags` asks for (MB_ICONSTOP) on the
// calling thread, apart from any form, and returns when it was closed: how
// pexavo-message draws the message boxes of a library that has no window
// toolkit. Not recorded or printed: the library told of it already.
PEXAVO_FORMS_API void DrawMessageBox(const std::string& caption, const std::string& message, unsigned flags);

// Empty when the program can reach a display; else the one line that says
// what to set.
PEXAVO_FORMS_API std::string DisplayProblem();

// Profile (INI) files, matched as the Windows profile routines match them:
// section and key names without regard to case and to blanks at either end;
// a value is trimmed of blanks and of one pair of enclosing quotes; values
// are read up to 2047 characters.
class PEXAVO_FORMS_API TIniFile : public TObject {
public:
    // Opens the file, once and without blocking; only a regular file is read:
    // with anything else at the path (nothing, a folder, a FIFO, a device)
    // every value reads as its fallback.
    explicit TIniFile(const std::string& path);
    ~TIniFile() override;
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;
    // Whether a regular file was opened at the path.
    bool Exists() const;
    // Values are cut at 2047 characters; lines of any length are read.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& fallback) const;
    // Decimal, or hexadecimal after "0x"/"0X"; anything else gives `fallback`.
    int ReadInteger(const std::string& section, const std::string& key, int fallback) const;

private:
    int fd_ = -1;
};

// File and string routines. Paths use this platform's separator '/'.
PEXAVO_FORMS_API std::string ParamStr(int index);   // 0: the running program's full path
PEXAVO_FORMS_API std::string ExtractFilePath(const std::string& path);  // with its trailing separator
PEXAVO_FORMS_API std::string ChangeFileExt(const std::string& path, const std::string& extension);
PEXAVO_FORMS_API bool FileExists(const std::string& path);
PEXAVO_FORMS_API std::string Trim(const std::string& text);  // blanks and control characters at both ends
PEXAVO_FORMS_API int StrToIntDef(const std::string& text, int fallback);  // decimal or "0x" hexadecimal
PEXAVO_FORMS_API std::string IntToStr(long long value);
PEXAVO_FORMS_API std::string IntToHex(unsigned value, int digits);  // upper case

}  // namespace vcl
