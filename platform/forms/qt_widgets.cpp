// The window drawn by Qt Widgets: the presenter that turns controls into
// widgets (the QApplication is qt_application.cpp's, the message boxes are
// qt_dialogs.cpp's).
//
// Widgets live on the user-interface thread only. A change made there is
// applied at once; a change made on another thread is handed over and
// applied from the control's state when the user-interface thread takes it,
// so the latest state always wins. A form's widgets are made when the form is
// first shown (its design is complete by then); a control made later gets
// its widget on the next turn of the loop.
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "presenter.h"
#include "qt_internal.h"
#include "qt_window.h"

namespace vcl {
namespace detail {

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

QString text(const std::string& narrow) {
    QString wide = QString::fromUtf8(narrow.data(), static_cast<qsizetype>(narrow.size()));
    wide.replace("\r\n", "\n");
    return wide;
}

// Places a top-level window's frame, title bar included, as the platform the
// system is written for places windows. Moved before its native window is
// made, a window's position is that of its frame, and the window manager is
// told so (north-west gravity): the frame stands there once it is mapped.
// Its size must be settled by then, as setting a fixed size later makes Qt
// take the position for the client's.
void placeFrameAt(QWidget* window, QPoint place) { window->move(place); }

namespace {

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

}  // namespace

void dropAllWidgets() { qtWindow().dropAll(); }

Presenter& windowPresenter() { return qtWindow(); }

bool windowShown(const TForm& form) { return qtWindow().shown(form); }

QWidget* widgetOf(const TControl& control) { return onQtThread() ? qtWindow().widgetOf(control) : nullptr; }

}  // namespace detail
}  // namespace vcl
