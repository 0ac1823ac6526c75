// The window drawn by Qt Widgets: the QApplication of the program, the
// presenter that turns controls into widgets, and the modal message boxes.
//
// Widgets live on the user-interface thread only. A change made there is
// applied at once; a change made on another thread is handed over and
// applied from the control's state when the user-interface thread takes it,
// so the latest state always wins. A form's widgets are made when the form is
// first shown (its design is complete by then); a control made later gets
// its widget on the next turn of the loop.
#include <errno.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "internal.h"
#include "presenter.h"
#include "pexavo/platform/runtime.h"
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

// ---- the application ----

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

void tearDown();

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

// ---- colours and fonts ----

QColor colourOf(TColor colour) {
    if ((colour & 0x80000000u) != 0) {
        switch (colour & 0xFFu) {
        case 8:  // clWindowText
            return QColor(0, 0, 0);
        case 17:  // clGrayText
            return QColor(109, 109, 109);
        default:  // clBtnFace and the other faces
            return QColor(240, 240, 240);
        }
    }
    return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                  static_cast<int>((colour >> 16) & 0xFF));
}

QFont fontOf(const TFont& font) {
    QFont qfont(QString::fromStdString(font.Name));
    qfont.setPixelSize(font.Height > 0 ? font.Height : 11);
    return qfont;
}

namespace {

QString text(const std::string& narrow) {
    QString wide = QString::fromUtf8(narrow.data(), static_cast<qsizetype>(narrow.size()));
    wide.replace("\r\n", "\n");
    return wide;
}

QString rgb(const QColor& c) { return QString("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue()); }

// ---- the widgets ----

// The component pack's button: its face, its colour while pressed and while
// the mouse is over it, grey text while disabled.
QString buttonStyle(const TCnButton& button) {
    return QString("QPushButton { background-color: %1; color: %2; border: 1px solid rgb(112,112,112); }"
                   "QPushButton:hover { background-color: %3; }"
                   "QPushButton:pressed { background-color: %4; }"
                   "QPushButton:disabled { color: %5; border-color: rgb(173,178,181); }"
                   "QPushButton:focus { border: 2px solid rgb(0,120,215); }")
        .arg(rgb(colourOf(button.Color)), rgb(colourOf(button.Font.Color())), rgb(colourOf(button.HotTrackColor)),
             rgb(colourOf(button.DownColor)), rgb(colourOf(clGrayText)));
}

const QString BarStyle =
    "QProgressBar { border: 1px solid rgb(188,188,188); background-color: rgb(230,230,230); }"
    "QProgressBar::chunk { background-color: rgb(6,176,37); }";

// Places a top-level window's frame, title bar included, as the platform the
// system is written for places windows. Moved before its native window is
// made, a window's position is that of its frame, and the window manager is
// told so (north-west gravity): the frame stands there once it is mapped.
// Its size must be settled by then, as setting a fixed size later makes Qt
// take the position for the client's.
void placeFrameAt(QWidget* window, QPoint place) { window->move(place); }

// Keeps a top-level window's frame in the middle of the screen. Under a window
// manager the frame's size is known only once the window is mapped and framed:
// whenever the frame around the client changes, the window is centred again,
// until it has been centred with a frame (without a window manager there is
// none, and the first centring holds).
class FrameCentring : public QObject {
public:
    static void keep(QWidget* window) { new FrameCentring(window); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The window's own window, once it has one, tells when it is exposed:
        // the frame may be known then though the client did not move.
        if (watched == window_ && event->type() == QEvent::Show && window_->windowHandle() != nullptr &&
            handle_ != window_->windowHandle()) {
            handle_ = window_->windowHandle();
            handle_->installEventFilter(this);
        }
        const bool mine = watched == window_ || (handle_ != nullptr && watched == handle_);
        if (mine && (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
                     event->type() == QEvent::Show || event->type() == QEvent::Expose)) {
            if (margins() != centred_with_) centre();
        }
        return false;
    }

private:
    explicit FrameCentring(QWidget* window) : QObject(window), window_(window) {
        window->installEventFilter(this);
        centre();
    }

    QMargins margins() const {
        const QWindow* handle = window_->windowHandle();
        return handle != nullptr ? handle->frameMargins() : QMargins();
    }

    void centre() {
        centred_with_ = margins();
        const QSize frame = window_->size().grownBy(centred_with_);
        QScreen* screen = window_->screen() != nullptr ? window_->screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            const QRect area = screen->availableGeometry();
            placeFrameAt(window_, {area.x() + (area.width() - frame.width()) / 2,
                                   area.y() + (area.height() - frame.height()) / 2});
        }
        if (!centred_with_.isNull()) {
            window_->removeEventFilter(this);
            if (handle_ != nullptr) handle_->removeEventFilter(this);
            deleteLater();
        }
    }

    QWidget* window_;
    QPointer<QWindow> handle_;
    QMargins centred_with_;
};

// The form's top-level window. It tells the form what the window system does
// to it: the user's close, moves, and whether it is shown.
class FormWidget : public QWidget {
public:
    FormWidget(TForm* form, std::shared_ptr<std::atomic<bool>> shown) : form_(form), shown_(std::move(shown)) {}

    // Exposed, or mapped again and not yet told otherwise: a window manager
    // maps a window in its own time, and a second unmap and map in that time
    // reads to it as a withdrawal that leaves the window off the screen.
    bool exposedOnScreen() const { return exposed_ || mapping_; }
    void mapAgain() {
        hide();
        show();
        mapping_ = true;
    }
    void noteState() {
        shown_->store(isVisible() && !isMinimized() && exposed_);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // The form decides (its OnCloseQuery); it hides the window when it closes.
        event->ignore();
        form_->Close();
    }
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        form_->Left = frameGeometry().x();
        form_->Top = frameGeometry().y();
    }
    bool event(QEvent* event) override {
        const bool handled = QWidget::event(event);
        switch (event->type()) {
        case QEvent::Show:
            if (windowHandle() != nullptr && !filtering_) {
                windowHandle()->installEventFilter(this);
                filtering_ = true;
            }
            noteState();
            break;
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            // A window hidden or minimised since is no longer on its way back.
            if (!isVisible() || isMinimized()) mapping_ = false;
            noteState();
            break;
        default:
            break;
        }
        return handled;
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A window that another program unmapped is no longer exposed,
        // though Qt still counts it as visible.
        if (event->type() == QEvent::Expose && watched == windowHandle()) {
            exposed_ = windowHandle()->isExposed();
            if (exposed_) mapping_ = false;
            noteState();
        }
        return false;
    }

private:
    TForm* form_;
    std::shared_ptr<std::atomic<bool>> shown_;
    bool exposed_ = true;
    bool mapping_ = false;
    bool filtering_ = false;
};

class QtWindow final : public Presenter {
public:
    void realize(TControl& control, ControlKind kind) override {
        std::uint64_t id;
        {
            std::lock_guard lock(mutex_);
            id = ++next_id_;
            TForm* form = kind == ControlKind::Form ? static_cast<TForm*>(&control) : control.Owner();
            entries_[id] = Entry{&control, kind, form, std::make_shared<std::atomic<bool>>(false)};
            ids_[&control] = id;
        }
        // Its design is set up by whoever made it once this returns.
        if (kind != ControlKind::Form && kind != ControlKind::Timer) postToQt([this, id] { buildLate(id); });
    }

    void destroyed(TControl& control) override {
        std::uint64_t id;
        {
            std::lock_guard lock(mutex_);
            auto it = ids_.find(&control);
            if (it == ids_.end()) return;
            id = it->second;
            ids_.erase(it);
            entries_.erase(id);
        }
        if (onQtThread())
            dropWidget(id);
        else
            postToQt([this, id] { dropWidget(id); });
    }

    void changed(TControl& control, const Change& change) override {
        std::uint64_t id;
        {
            std::lock_guard lock(mutex_);
            auto it = ids_.find(&control);
            if (it == ids_.end()) return;
            id = it->second;
        }
        if (onQtThread()) {
            apply(id, control, change);
            return;
        }
        // Another thread: applied from the control's state when the
        // user-interface thread takes it (the value may have changed again).
        Property property = change.property;
        postToQt([this, id, property] {
            TControl* alive = controlOf(id);
            if (alive != nullptr) apply(id, *alive, current(*alive, property));
        });
    }

    bool shown(const TForm& form) {
        std::lock_guard lock(mutex_);
        auto it = ids_.find(&form);
        return it != ids_.end() && entries_[it->second].shown->load();
    }

    // Widgets of every form still alive, before the QApplication goes.
    void dropAll() {
        for (auto& [id, widget] : widgets_) delete widget.data();
        widgets_.clear();
    }

    QWidget* widgetOf(const TControl& control) {
        std::lock_guard lock(mutex_);
        auto it = ids_.find(&control);
        if (it == ids_.end()) return nullptr;
        auto w = widgets_.find(it->second);
        return w != widgets_.end() ? w->second.data() : nullptr;
    }

private:
    struct Entry {
        TControl* control = nullptr;
        ControlKind kind = ControlKind::Timer;
        TForm* form = nullptr;
        std::shared_ptr<std::atomic<bool>> shown;
    };

    TControl* controlOf(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        return it != entries_.end() ? it->second.control : nullptr;
    }

    static Change current(TControl& control, Property property) {
        Change change{property, {}, 0};
        if (auto* label = dynamic_cast<TLabel*>(&control)) {
            change.text = label->Caption();
            change.number = label->Font.Color();
        } else if (auto* button = dynamic_cast<TCnButton*>(&control)) {
            change.text = button->Caption();
            change.number = property == Property::Enabled ? button->Enabled() : button->Font.Color();
        } else if (auto* bar = dynamic_cast<TProgressBar*>(&control)) {
            change.number = bar->Position();
        } else if (auto* form = dynamic_cast<TForm*>(&control)) {
            change.text = form->Caption();
            change.number = form->Visible() ? 1 : 0;
        }
        return change;
    }

    QWidget* widget(std::uint64_t id) {
        auto it = widgets_.find(id);
        return it != widgets_.end() ? it->second.data() : nullptr;
    }

    void dropWidget(std::uint64_t id) {
        auto it = widgets_.find(id);
        if (it == widgets_.end()) return;
        QPointer<QWidget> doomed = it->second;
        widgets_.erase(it);
        delete doomed.data();
    }

    // The form's window and the widgets of its controls, from their design.
    FormWidget* buildForm(std::uint64_t id, TForm& form) {
        if (auto* existing = widget(id)) return static_cast<FormWidget*>(existing);
        std::shared_ptr<std::atomic<bool>> shown_flag;
        std::vector<std::uint64_t> children;
        {
            std::lock_guard lock(mutex_);
            shown_flag = entries_[id].shown;
            for (const auto& [child, entry] : entries_)
                if (entry.form == &form && child != id) children.push_back(child);
        }
        auto* window = new FormWidget(&form, shown_flag);
        window->setObjectName(QString::fromStdString(form.Name()));
        Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if ((form.BorderIcons & biSystemMenu) != 0) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if ((form.BorderIcons & biMinimize) != 0) flags |= Qt::WindowMinimizeButtonHint;
        if ((form.BorderIcons & biMaximize) != 0 && form.BorderStyle != TBorderStyle::bsSingle)
            flags |= Qt::WindowMaximizeButtonHint;
        window->setWindowFlags(flags);
        window->setWindowTitle(text(form.Caption()));
        const int width = form.ClientWidth > 0 ? form.ClientWidth : form.Width;
        const int height = form.ClientHeight > 0 ? form.ClientHeight : form.Height;
        if (form.BorderStyle == TBorderStyle::bsSingle)
            window->setFixedSize(width, height);
        else
            window->resize(width, height);
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, colourOf(form.Color));
        palette.setColor(QPalette::WindowText, colourOf(form.Font.Color()));
        window->setPalette(palette);
        window->setAutoFillBackground(true);
        window->setFont(fontOf(form.Font));
        if (!form.Icon.empty()) {
            QPixmap picture;
            if (picture.loadFromData(form.Icon.data(), static_cast<uint>(form.Icon.size()))) window->setWindowIcon(QIcon(picture));
        }
        if (form.Position == TPosition::poScreenCenter)
            FrameCentring::keep(window);
        else
            placeFrameAt(window, {form.Left, form.Top});
        form.Left = window->frameGeometry().x();
        form.Top = window->frameGeometry().y();
        widgets_[id] = window;
        for (std::uint64_t child : children) buildChild(child);
        return window;
    }

    void buildLate(std::uint64_t id) {
        TForm* form;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(id);
            if (it == entries_.end()) return;
            form = it->second.form;
        }
        if (form == nullptr) return;
        std::uint64_t form_id;
        {
            std::lock_guard lock(mutex_);
            auto it = ids_.find(form);
            if (it == ids_.end()) return;
            form_id = it->second;
        }
        // A form not drawn yet makes this widget with the others when it is.
        if (widget(form_id) != nullptr) buildChild(id);
    }

    void buildChild(std::uint64_t id) {
        if (widget(id) != nullptr) return;
        Entry entry;
        std::uint64_t form_id = 0;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(id);
            if (it == entries_.end()) return;
            entry = it->second;
            if (entry.form != nullptr) {
                auto f = ids_.find(entry.form);
                if (f != ids_.end()) form_id = f->second;
            }
        }
        QWidget* parent = widget(form_id);
        if (parent == nullptr) return;
        TControl& control = *entry.control;
        QWidget* made = nullptr;
        switch (entry.kind) {
        case ControlKind::Label: {
            auto& label = static_cast<TLabel&>(control);
            auto* qlabel = new QLabel(parent);
            qlabel->setTextFormat(Qt::PlainText);
            qlabel->setFont(fontOf(label.Font));
            qlabel->setAutoFillBackground(true);
            QPalette palette = qlabel->palette();
            palette.setColor(QPalette::Window, colourOf(label.Color));
            palette.setColor(QPalette::WindowText, colourOf(label.Font.Color()));
            qlabel->setPalette(palette);
            qlabel->move(label.Left, label.Top);
            qlabel->setText(text(label.Caption()));
            sizeLabel(label, qlabel);
            made = qlabel;
            break;
        }
        case ControlKind::ProgressBar: {
            auto& bar = static_cast<TProgressBar&>(control);
            auto* qbar = new QProgressBar(parent);
            qbar->setTextVisible(false);
            qbar->setStyleSheet(BarStyle);
            qbar->setRange(bar.Min, bar.Max);
            qbar->setValue(bar.Position());
            if (bar.Align == TAlign::alBottom)
                qbar->setGeometry(0, parent->height() - bar.Height, parent->width(), bar.Height);
            else
                qbar->setGeometry(bar.Left, bar.Top, bar.Width, bar.Height);
            made = qbar;
            break;
        }
        case ControlKind::Button: {
            auto& button = static_cast<TCnButton&>(control);
            auto* qbutton = new QPushButton(parent);
            qbutton->setFont(fontOf(button.Font));
            qbutton->setStyleSheet(buttonStyle(button));
            qbutton->setText(text(button.Caption()));
            qbutton->setEnabled(button.Enabled());
            qbutton->setFocusPolicy(button.TabStop ? Qt::StrongFocus : Qt::NoFocus);
            qbutton->setGeometry(button.Left, button.Top, button.Width, button.Height);
            TCnButton* target = &button;
            QObject::connect(qbutton, &QPushButton::clicked, qbutton, [this, id, target] {
                if (controlOf(id) == target) target->Click();
            });
            made = qbutton;
            break;
        }
        case ControlKind::Form:
        case ControlKind::Timer:
            return;
        }
        made->setObjectName(QString::fromStdString(control.Name()));
        widgets_[id] = made;
        made->show();
    }

    static void sizeLabel(const TLabel& label, QLabel* qlabel) {
        if (label.AutoSize)
            qlabel->adjustSize();
        else
            qlabel->resize(label.Width, label.Height);
    }

    // Shown again when hidden or minimised by the window system, raised and activated.
    static void bringBack(FormWidget* window) {
        if (window->isMinimized()) window->showNormal();
        if (!window->isVisible() || !window->exposedOnScreen()) window->mapAgain();
        // A window drawn into memory has no window order to raise it in.
        if (QGuiApplication::platformName() != "offscreen") {
            window->raise();
            window->activateWindow();
        }
        window->noteState();
    }

    void apply(std::uint64_t id, TControl& control, const Change& change) {
        if (auto* form = dynamic_cast<TForm*>(&control)) {
            applyToForm(id, *form, change);
            return;
        }
        QWidget* target = widget(id);
        if (target == nullptr) return;  // made from the control's state later
        switch (change.property) {
        case Property::Caption:
            if (auto* qlabel = qobject_cast<QLabel*>(target)) {
                qlabel->setText(text(change.text));
                sizeLabel(static_cast<TLabel&>(control), qlabel);
            } else if (auto* qbutton = qobject_cast<QPushButton*>(target)) {
                qbutton->setText(text(change.text));
            }
            break;
        case Property::FontColour:
            if (auto* qbutton = qobject_cast<QPushButton*>(target)) {
                qbutton->setStyleSheet(buttonStyle(static_cast<TCnButton&>(control)));
            } else {
                QPalette palette = target->palette();
                palette.setColor(QPalette::WindowText, colourOf(static_cast<TColor>(change.number)));
                target->setPalette(palette);
            }
            break;
        case Property::Enabled:
            target->setEnabled(change.number != 0);
            break;
        case Property::Position:
            if (auto* qbar = qobject_cast<QProgressBar*>(target)) qbar->setValue(static_cast<int>(change.number));
            break;
        default:
            break;
        }
    }

    void applyToForm(std::uint64_t id, TForm& form, const Change& change) {
        auto* window = static_cast<FormWidget*>(widget(id));
        switch (change.property) {
        case Property::Caption:
            if (window != nullptr) window->setWindowTitle(text(change.text));
            break;
        case Property::Visible:
            if (change.number != 0) {
                if (!ensureQt()) return;
                FormWidget* shown_window = buildForm(id, form);
                shown_window->show();
                form.Left = shown_window->frameGeometry().x();
                form.Top = shown_window->frameGeometry().y();
                shown_window->noteState();
            } else if (window != nullptr) {
                // Its dialogs go with it, as owned windows do; their callers go on.
                for (QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
                    if (dialog->isVisible()) dialog->done(0);
                window->hide();
            }
            break;
        case Property::Restore:
            if (!ensureQt()) return;
            bringBack(buildForm(id, form));
            break;
        case Property::Foreground:
            if (window != nullptr && form.Visible()) bringBack(window);
            break;
        case Property::Top:
            if (window != nullptr && form.Visible() && QGuiApplication::platformName() != "offscreen") window->raise();
            break;
        default:
            break;
        }
    }

    std::mutex mutex_;  // entries_ and ids_; widgets_ belongs to the user-interface thread
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Entry> entries_;  // in the order the controls were made
    std::unordered_map<const TControl*, std::uint64_t> ids_;
    std::unordered_map<std::uint64_t, QPointer<QWidget>> widgets_;
};

QtWindow& qtWindow() {
    // Never destroyed: forms still alive when the program ends are destroyed
    // after every function-local static.
    static auto* window = new QtWindow;
    return *window;
}

void tearDown() {
    Waker* doomed;
    {
        std::lock_guard lock(qt_mutex);
        doomed = root;
        root = nullptr;
        torn_down = true;
    }
    qtWindow().dropAll();
    delete owner;
    owner = nullptr;
    delete doomed;
    QApplication* application = qt_app;
    qt_app = nullptr;
    delete application;
}

// The picture a dialog shows beside its text, if any.
std::optional<QStyle::StandardPixmap> iconOf(const DialogRequest& request) {
    if (request.kind == "MessageBox")
        return (request.flags & 0x10u) != 0 ? std::optional(QStyle::SP_MessageBoxCritical) : std::nullopt;
    switch (request.type) {
    case TMsgDlgType::mtWarning:
        return QStyle::SP_MessageBoxWarning;
    case TMsgDlgType::mtError:
        return QStyle::SP_MessageBoxCritical;
    case TMsgDlgType::mtInformation:
        return QStyle::SP_MessageBoxInformation;
    case TMsgDlgType::mtConfirmation:
        return QStyle::SP_MessageBoxQuestion;
    case TMsgDlgType::mtCustom:
        break;
    }
    return std::nullopt;
}

// The text of a message box, drawn as the platform the system is written for
// draws it: each line as written, a tab taken to the next tab stop (every
// eight average character widths), as wide as its longest line; a line wraps,
// at a word where it can, only where it would be wider than `widest`.
class MessageText : public QWidget {
public:
    MessageText(const QString& message, int widest, QWidget* parent) : QWidget(parent) {
        setObjectName("message_text");
        setAccessibleName(message);  // what a screen reader reads of the drawing
        const QStringList lines = message.split('\n');
        for (const QString& line : lines) {
            auto layout = std::make_unique<QTextLayout>(line, font());
            layout->setCacheEnabled(true);
            layouts_.push_back(std::move(layout));
        }
        const qreal longest = layOut(QTextOption::NoWrap, std::numeric_limits<int>::max() / 4);
        if (longest <= widest) {
            size_ = QSize(static_cast<int>(std::ceil(longest)), height_);
        } else {
            layOut(QTextOption::WrapAtWordBoundaryOrAnywhere, widest);
            size_ = QSize(widest, height_);
        }
        setFixedSize(size_);
    }

    QSize sizeHint() const override { return size_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        for (const auto& layout : layouts_) layout->draw(&painter, QPointF(0, 0));
    }

private:
    // Lays the lines out one below the other within `width`; the widest line's width.
    qreal layOut(QTextOption::WrapMode wrap, int width) {
        const QFontMetricsF metrics(font());
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(wrap);
        option.setTabStopDistance(8 * metrics.averageCharWidth());
        qreal y = 0, longest = 0;
        for (const auto& layout : layouts_) {
            layout->setTextOption(option);
            layout->beginLayout();
            for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
                line.setLineWidth(width);
                line.setPosition(QPointF(0, y));
                y += metrics.lineSpacing();
                longest = std::max(longest, line.naturalTextWidth());
            }
            layout->endLayout();
        }
        height_ = static_cast<int>(std::ceil(y));
        return longest;
    }

    std::vector<std::unique_ptr<QTextLayout>> layouts_;
    QSize size_;
    int height_ = 0;
};

// A modal message box with one OK button: its icon, its text, of a fixed size
// that grows with its text up to the width of the screen.
class MessageDialog : public QDialog {
public:
    MessageDialog(std::optional<QStyle::StandardPixmap> icon, const QString& caption, const QString& message,
                  QWidget* parent)
        : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
        setObjectName("message_dialog");
        setWindowTitle(caption);
        setWindowModality(Qt::ApplicationModal);
        auto* grid = new QGridLayout(this);
        grid->setSizeConstraint(QLayout::SetFixedSize);  // not resizable: no maximise either
        int chrome = grid->contentsMargins().left() + grid->contentsMargins().right();
        int column = 0;
        if (icon) {
            const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
            auto* picture = new QLabel(this);
            picture->setPixmap(style()->standardIcon(*icon, nullptr, this).pixmap(size, size));
            grid->addWidget(picture, 0, column++, Qt::AlignTop);
            const int spacing = grid->horizontalSpacing() > 0 ? grid->horizontalSpacing() : 6;
            chrome += size + 2 * spacing;
            grid->setColumnMinimumWidth(column++, spacing);
        }
        // The box may grow until its frame fills the screen's width.
        QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
        const int room = screen != nullptr ? screen->availableGeometry().width() : 1024;
        constexpr int FrameAllowance = 16;
        auto* words = new MessageText(message, std::max(100, room - chrome - FrameAllowance), this);
        grid->addWidget(words, 0, column, Qt::AlignTop | Qt::AlignLeft);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
        grid->addWidget(buttons, 1, 0, 1, column + 1);
        connect(buttons, &QDialogButtonBox::accepted, this, [this] { done(QDialog::Accepted); });
        grid->activate();  // its size settled before it is placed
    }

    // Escape and the title bar's close answer as the one button does.
    void reject() override { done(QDialog::Accepted); }
};

// Draws the dialog on the calling thread and returns when it was closed;
// true when it was answered, false when it went with its window.
bool drawDialog(const DialogRequest& request) {
    if (!ensureQt()) return false;  // the program is ending: nothing to draw on
    QWidget* over = request.owner != nullptr ? qtWindow().widgetOf(*request.owner) : nullptr;
    if (over != nullptr && !over->isVisible()) over = nullptr;
    // Made on the heap: its window may take it along when it goes.
    QPointer<MessageDialog> box = new MessageDialog(iconOf(request), text(request.caption), text(request.text), over);
    if (request.placed) placeFrameAt(box, {request.x, request.y});
    int after_ms = 0;
    if (dialogsAnswerThemselves(after_ms))
        QTimer::singleShot(after_ms, box, [box] { box->done(QDialog::Accepted); });
    ++modal_dialogs;
    const int answer = box->exec();
    --modal_dialogs;
    delete box.data();
    return answer == QDialog::Accepted;
}

}  // namespace

Presenter& windowPresenter() { return qtWindow(); }

bool windowShown(const TForm& form) { return qtWindow().shown(form); }

QWidget* widgetOf(const TControl& control) { return onQtThread() ? qtWindow().widgetOf(control) : nullptr; }

bool presentDialog(const DialogRequest& request) {
    platform::ShownMessage shown;
    shown.kind = request.kind;
    shown.caption = request.caption;
    shown.text = request.text;
    shown.flags = request.flags;
    shown.placed = request.placed;
    shown.x = request.x;
    shown.y = request.y;
    platform::showMessage(shown);  // recorded; a test's handler may hold it open
    return drawDialog(request);
}

int modal_dialogs = 0;

}  // namespace detail

void DrawMessageBox(const std::string& caption, const std::string& message, unsigned flags) {
    detail::DialogRequest request;
    request.kind = "MessageBox";
    request.caption = caption;
    request.text = message;
    request.flags = flags;
    detail::drawDialog(request);
}
}  // namespace vcl
