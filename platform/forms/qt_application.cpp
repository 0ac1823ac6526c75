// The program's QApplication on the user-interface thread and the work other
// threads hand to its event loop: made when a thread first needs Qt, gone when
// that thread ends.
#include <errno.h>
#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>
#include <QStyleFactory>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"
#include "qt_internal.h"
#include "qt_window.h"

namespace vcl {

std::string DisplayProblem() {
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return {};
    }
    return std::string(program_invocation_short_name) +
           ": no display to show the window on: set DISPLAY (an X server, e.g. DISPLAY=:0), WAYLAND_DISPLAY, or "
           "QT_QPA_PLATFORM=offscreen to run without a screen";
}

namespace detail {
namespace {

// Work handed to the user-interface thread's event loop. It travels in a
// queue of our own, and Qt's event only says "look at the queue": the hand
// over is then one the thread checkers see (Qt is not built for them).
class Waker : public QObject {
public:
    // It has no children, timers, properties or slots: every event it gets is
    // one of its own. The event is not looked at: Qt made it and handed it over.
    bool event(QEvent*) override {
        run();
        return true;
    }
    // Any thread, under qt_mutex.
    void post(std::function<void()> work) {
        queue_.push_back(std::move(work));
        if (!woken_) {
            woken_ = true;
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        }
    }

private:
    void run();
    std::deque<std::function<void()>> queue_;
    bool woken_ = false;
};

std::mutex qt_mutex;         // `root` and the waker's queue, for other threads
Waker* root = nullptr;       // on the user-interface thread
QObject* owner = nullptr;    // on the user-interface thread: parent of the library's own Qt objects
QApplication* qt_app = nullptr;
std::thread::id qt_thread;
bool torn_down = false;

int qt_argc = 1;
char* qt_argv[] = {program_invocation_short_name, nullptr};

// Qt stops a program that cannot reach its display with an abort; this one
// says what to set and ends with status 2 instead.
void onQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const QByteArray text = message.toLocal8Bit();
    if (type != QtFatalMsg) {
        // The offscreen platform tells of every window call it has no use for.
        if (!message.startsWith("This plugin does not support")) std::fprintf(stderr, "%s\n", text.constData());
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%s: cannot open the display (%s): set DISPLAY to a running X server, WAYLAND_DISPLAY, or "
                 "QT_QPA_PLATFORM=offscreen\n",
                 program_invocation_short_name, text.constData());
    std::fflush(stderr);
    _exit(2);
}

// The design's face. Debian's fonts-wine ships a free face of that name and
// metrics in a folder that fontconfig does not index.
constexpr const char* FontFolder = "/usr/share/wine/fonts";

void registerFonts() {
    for (const char* file : {"tahoma.ttf", "tahomabd.ttf"})
        QFontDatabase::addApplicationFont(QString(FontFolder) + "/" + file);
    if (!QFontDatabase::families().contains("Tahoma")) {
        // Text is still drawn, in a face of about the same width.
        QFont::insertSubstitutions("Tahoma", {"DejaVu Sans Condensed", "DejaVu Sans", "Liberation Sans", "Sans Serif"});
        std::fprintf(stderr, "%s: the Tahoma face is missing (install fonts-wine): text is drawn in another face\n",
                     program_invocation_short_name);
    }
}

void tearDown() {
    Waker* doomed;
    {
        std::lock_guard lock(qt_mutex);
        doomed = root;
        root = nullptr;
        torn_down = true;
    }
    dropAllWidgets();
    delete owner;
    owner = nullptr;
    delete doomed;
    QApplication* application = qt_app;
    qt_app = nullptr;
    delete application;
}

void Waker::run() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(qt_mutex);
        work.swap(queue_);
        woken_ = false;
    }
    for (auto& item : work) item();
}

}  // namespace

bool ensureQt() {
    if (qt_app != nullptr) return std::this_thread::get_id() == qt_thread;
    if (torn_down) return false;
    const std::string problem = DisplayProblem();
    if (!problem.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::fflush(stderr);
        _exit(2);
    }
    qInstallMessageHandler(onQtMessage);
    auto* application = new QApplication(qt_argc, qt_argv);
    application->setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    registerFonts();
    qt_thread = std::this_thread::get_id();
    {
        std::lock_guard lock(qt_mutex);
        root = new Waker;
        owner = new QObject;
        qt_app = application;
    }
    // Gone when the user-interface thread ends, which for the program's main
    // thread is the first thing exit() does: Qt's own statics are still there
    // then, and they are not when the library's objects go.
    struct Keeper {
        ~Keeper() { tearDown(); }
    };
    static thread_local Keeper keeper;
    (void)keeper;
    return true;
}

bool onQtThread() { return qt_app != nullptr && std::this_thread::get_id() == qt_thread; }

bool postToQt(std::function<void()> work) {
    std::lock_guard lock(qt_mutex);
    if (root == nullptr) return false;
    root->post(std::move(work));
    return true;
}

QObject* qtRoot() { return owner; }

bool dialogsAnswerThemselves(int& after_ms) {
    if (const char* value = std::getenv("PEXAVO_DIALOG_AUTOCLOSE_MS"); value != nullptr && *value != '\0') {
        after_ms = std::max(0, std::atoi(value));
        return true;
    }
    // Nobody can press a button of a window drawn into memory.
    after_ms = 0;
    return QGuiApplication::platformName() == "offscreen";
}

int modal_dialogs = 0;

}  // namespace detail
}  // namespace vcl
