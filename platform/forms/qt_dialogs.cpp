// The modal message boxes, drawn as the platform the system is written for
// draws them: over the window they stand for, of a fixed size that grows with
// their text, answered by their one button.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "internal.h"
#include "pexavo/platform/runtime.h"
#include "presenter.h"
#include "qt_internal.h"
#include "qt_window.h"

namespace vcl {
namespace detail {
namespace {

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
    QWidget* over = request.owner != nullptr ? widgetOf(*request.owner) : nullptr;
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
