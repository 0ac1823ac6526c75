// The updater's window as drawn: its design (sizes, places, fonts, colours,
// title-bar buttons, icon), what the pictures of it and of its dialogs show,
// where the window and its dialogs stand, and closing it while an update
// writes the box. Runs on whatever display Qt was given: in memory under the
// tests' offscreen platform, and on a real X server (Xvfb), with and without a
// window manager, where places are read back from the server and pictures
// are taken from the screen.
#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <sys/wait.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

#include "updater_fixture.h"

namespace {

using testing_support::NewBootLoader;
using testing_support::NewFirmware;
using testing_support::OldVersion;

const std::string LongWarning =
    "a. forbid to pull out pexavo in updating\r\n\t\t\t\t\t\t\t\tb. Current operating system version does not belong "
    "to Windows 10\r\n\t\t\t\t\t\t\t\t   1.Update FW may have an error timeout\r\n\t\t\t\t\t\t\t\t   2.try install "
    "winusb driver manually\r\n\t\t\t\t\t\t\t\t   and Try again after installing the driver";

// What the X server itself shows of a top-level window, asked on a
// connection of our own: Qt's own idea of a frame may lag behind the window
// manager's. Without X (the offscreen platform) there is no frame, and Qt's
// geometry is the truth.
class XServer {
public:
    static bool here() { return QGuiApplication::platformName() == "xcb"; }

    // The window manager's frame around the window, or the window itself
    // when nobody framed it; in screen coordinates.
    static QRect frame(const QWidget* window) {
        if (!here()) return window->frameGeometry();
        xcb_connection_t* c = connection();
        xcb_window_t top = static_cast<xcb_window_t>(window->winId());
        for (;;) {
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
            if (tree == nullptr) return {};
            const xcb_window_t parent = tree->parent, root = tree->root;
            std::free(tree);
            if (parent == root || parent == XCB_NONE) break;
            top = parent;
        }
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr);
        if (geometry == nullptr) return {};
        const QRect frame(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                          geometry->height + 2 * geometry->border_width);
        std::free(geometry);
        return frame;
    }

    // The window's own area in screen coordinates.
    static QRect client(const QWidget* window) {
        if (!here()) return window->geometry();
        xcb_connection_t* c = connection();
        const auto id = static_cast<xcb_window_t>(window->winId());
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
        if (geometry == nullptr) return {};
        auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, geometry->root, 0, 0), nullptr);
        QRect area;
        if (at != nullptr) area = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
        std::free(at);
        std::free(geometry);
        return area;
    }

    // A window manager runs on the screen.
    static bool managed() {
        if (!here()) return false;
        return !property(rootWindow(), "_NET_SUPPORTING_WM_CHECK").empty();
    }

    // The names of the atoms in a property of the window (e.g. the actions
    // the window manager allows on it).
    static std::vector<std::string> atoms(const QWidget* window, const char* name) {
        std::vector<std::string> names;
        const std::vector<std::uint32_t> values = property(static_cast<xcb_window_t>(window->winId()), name);
        for (std::uint32_t atom : values) {
            auto* reply = xcb_get_atom_name_reply(connection(), xcb_get_atom_name(connection(), atom), nullptr);
            if (reply == nullptr) continue;
            names.emplace_back(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
            std::free(reply);
        }
        return names;
    }

    // The window's name as the window manager reads it.
    static std::string title(const QWidget* window) {
        xcb_connection_t* c = connection();
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, static_cast<xcb_window_t>(window->winId()), atom("_NET_WM_NAME"),
                                XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        if (reply == nullptr) return {};
        std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return text;
    }

    // The smallest and the largest size the window asks the window manager for.
    static std::pair<QSize, QSize> sizeLimits(const QWidget* window) {
        const std::vector<std::uint32_t> hints = property(static_cast<xcb_window_t>(window->winId()), "WM_NORMAL_HINTS");
        if (hints.size() < 9) return {};
        constexpr std::uint32_t MinSize = 16, MaxSize = 32;
        QSize smallest, largest;
        if ((hints[0] & MinSize) != 0) smallest = QSize(static_cast<int>(hints[5]), static_cast<int>(hints[6]));
        if ((hints[0] & MaxSize) != 0) largest = QSize(static_cast<int>(hints[7]), static_cast<int>(hints[8]));
        return {smallest, largest};
    }

private:
    static xcb_connection_t* connection() {
        static xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        return c;
    }
    static xcb_window_t rootWindow() { return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root; }
    static xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection(), xcb_intern_atom(connection(), 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    }
    // A property of 32-bit values.
    static std::vector<std::uint32_t> property(xcb_window_t window, const char* name) {
        xcb_connection_t* c = connection();
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        std::vector<std::uint32_t> values;
        if (reply != nullptr && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }
};

// Where each line of a message box's text stands in a picture of the text:
// the leftmost and rightmost dark pixel of each line that holds any.
struct Line {
    int left, right;
};
std::vector<Line> linesIn(const QImage& picture, int line_spacing) {
    std::vector<Line> lines;
    for (int top = 0; top < picture.height(); top += line_spacing) {
        Line line{picture.width(), -1};
        for (int y = top; y < std::min(top + line_spacing, picture.height()); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (qGray(picture.pixel(x, y)) < 128) {
                    line.left = std::min(line.left, x);
                    line.right = std::max(line.right, x);
                }
        if (line.right >= 0) lines.push_back(line);
    }
    return lines;
}

class Window : public testing_support::UpdaterFixture {
protected:
    void SetUp() override {
        UpdaterFixture::SetUp();
        // The screen in memory as large as the X tests' screen, so that the
        // same texts fit on both.
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        if (qApp == nullptr && platform != nullptr && std::string(platform) == "offscreen") {
            const std::string config = folder_ + "/screen.json";
            std::ofstream(config) << R"({"screens": [{"name": "tests", "x": 0, "y": 0, "width": 1280, "height": 1024,)"
                                     R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
            ASSERT_EQ(setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1), 0);
        }
    }

    QWidget* window() {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == "UpdateFW") return top;
        return nullptr;
    }
    template <class W = QWidget>
    W* control(const char* name) {
        QWidget* top = window();
        return top != nullptr ? top->findChild<W*>(name) : nullptr;
    }

    // The window's client area as the screen shows it (on X, read back from
    // the server), or as Qt draws it into memory.
    QImage picture() {
        QWidget* top = window();
        EXPECT_NE(top, nullptr);
        if (top == nullptr) return {};
        // Let the window be exposed and painted.
        runUntil([&] { return top->windowHandle() != nullptr && top->windowHandle()->isExposed(); },
                 std::chrono::seconds(10));
        vcl::Application->RunUntil([] { return false; }, std::chrono::milliseconds(100));
        QImage image = QGuiApplication::platformName() == "xcb"
                           ? top->screen()->grabWindow(top->winId()).toImage()
                           : top->grab().toImage();
        return image.convertToFormat(QImage::Format_RGB32);
    }

    // The window is on the screen and, under a window manager, framed by it.
    bool settled(const QWidget* top) {
        if (!XServer::here()) return top->isVisible();
        return top->windowHandle() != nullptr && top->windowHandle()->isExposed() &&
               (!XServer::managed() || XServer::frame(top) != XServer::client(top));
    }

    // From now on every dialog waits to be answered here: `answer` looks at
    // each one that comes up, on the user-interface thread while it is open,
    // and tells whether to press its OK button now; it is asked again until it
    // does. A dialog left unanswered answers itself after 30 s.
    static void answerDialogs(std::function<bool(QDialog&)> answer) {
        ASSERT_NE(qApp, nullptr) << "the window first: its timers need the application";
        ASSERT_EQ(setenv("PEXAVO_DIALOG_AUTOCLOSE_MS", "30000", 1), 0);
        auto* poll = new QTimer(QCoreApplication::instance());  // goes with the application
        auto busy = std::make_shared<bool>(false);
        QObject::connect(poll, &QTimer::timeout, poll, [answer, busy] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (*busy || dialog == nullptr || !dialog->isVisible()) return;
            *busy = true;  // `answer` may run the loop, and this timer with it
            const bool now = answer(*dialog);
            *busy = false;
            auto* ok = dialog->findChild<QPushButton*>();
            if (now && ok != nullptr) ok->click();
        });
        poll->start(10);
    }
    static QString textOf(const QDialog& dialog) {
        const auto* words = dialog.findChild<QWidget*>("message_text");
        return words != nullptr ? words->accessibleName() : QString();
    }

    // Pixels of `area` in the picture that `match` accepts.
    static int count(const QImage& image, QRect area, const std::function<bool(QColor)>& match) {
        int n = 0;
        area = area.intersected(image.rect());
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) n += match(image.pixelColor(x, y)) ? 1 : 0;
        return n;
    }
    static bool dark(QColor c) { return c.red() < 60 && c.green() < 60 && c.blue() < 60; }
    static bool red(QColor c) { return c.red() > 200 && c.green() < 80 && c.blue() < 80; }
};

TEST_F(Window, IsDrawnAsDesigned) {
    createWindow(false);
    QWidget* top = window();
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(top->isVisible());

    // Client area 552 x 293, fixed; system menu and minimise, no maximise.
    EXPECT_EQ(top->size(), QSize(552, 293));
    EXPECT_EQ(top->minimumSize(), top->maximumSize());
    const Qt::WindowFlags flags = top->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(top->windowTitle(), "Pexavo Update Firmware V1.1.1");
    EXPECT_EQ(top->palette().color(QPalette::Window), QColor(240, 240, 240));
    EXPECT_TRUE(top->windowIcon().availableSizes().contains(QSize(128, 128)));

    // Every control at its place, in Tahoma at its pixel height as resolved.
    struct Design {
        const char* name;
        QPoint place;
        int pixels;
    };
    const Design labels[] = {
        {"lab_firmware_version", {200, 83}, 15}, {"lab_bootloader_version", {200, 58}, 15},
        {"lab_process", {8, 151}, 24},           {"lab_current_fw_version", {200, 33}, 15},
        {"lab_current_bl_version", {200, 8}, 15}, {"lab_sysinfo", {200, 107}, 12},
        {"lab_notes", {8, 200}, 11},
    };
    for (const Design& d : labels) {
        auto* label = control<QLabel>(d.name);
        ASSERT_NE(label, nullptr) << d.name;
        EXPECT_EQ(label->pos(), d.place) << d.name;
        // The labels take the size of their text.
        EXPECT_EQ(label->size(), label->sizeHint()) << d.name;
        const QFontInfo font(label->font());
        EXPECT_EQ(font.family(), "Tahoma") << d.name;
        EXPECT_EQ(font.pixelSize(), d.pixels) << d.name;
    }
    EXPECT_EQ(control<QLabel>("lab_process")->text(), "Ready to start");

    auto* button = control<QPushButton>("btn_update_fw");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->geometry(), QRect(8, 8, 177, 113));
    EXPECT_EQ(QFontInfo(button->font()).family(), "Tahoma");
    EXPECT_EQ(QFontInfo(button->font()).pixelSize(), 20);
    EXPECT_EQ(button->text(), "Update Firmware");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);

    // At the bottom, over the whole width.
    auto* bar = control<QProgressBar>("ProgressBar1");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->geometry(), QRect(0, 230, 552, 63));
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
}

// Where the screen shows it: the frame, title bar included, in the middle of
// the screen, also when a window manager frames it only after it is mapped;
// the form knows where its frame stands (its dialogs are placed from it). A
// window manager gives it a title bar with the caption and no way to
// maximise or resize it.
TEST_F(Window, ItsFrameStandsInTheMiddleOfTheScreenWithTheCaptionAndNoMaximiseOrResize) {
    createWindow(false);
    QWidget* top = window();
    ASSERT_NE(top, nullptr);
    ASSERT_TRUE(runUntil([&] { return settled(top); }, std::chrono::seconds(20)));
    const QRect screen = top->screen()->availableGeometry();
    auto centred = [&] {
        const QRect frame = XServer::frame(top);
        return std::abs(frame.center().x() - screen.center().x()) <= 1 &&
               std::abs(frame.center().y() - screen.center().y()) <= 1;
    };
    // The window manager may answer the placement a little later.
    runUntil(centred, std::chrono::seconds(20));
    const QRect frame = XServer::frame(top);
    EXPECT_TRUE(centred()) << "frame at " << frame.x() << "," << frame.y() << ", " << frame.width() << " x "
                           << frame.height() << " on " << screen.width() << " x " << screen.height();
    EXPECT_TRUE(runUntil([&] { return UpdateFW->Left == XServer::frame(top).x() && UpdateFW->Top == XServer::frame(top).y(); },
                         std::chrono::seconds(20)))
        << "the form has its frame at " << UpdateFW->Left << "," << UpdateFW->Top;
    EXPECT_EQ(XServer::client(top).size(), QSize(552, 293));
    if (!XServer::here()) return;

    EXPECT_EQ(XServer::title(top), "Pexavo Update Firmware V1.1.1");
    EXPECT_EQ(XServer::sizeLimits(top), std::make_pair(QSize(552, 293), QSize(552, 293))) << "resizable";
    if (!XServer::managed()) return;
    // A title bar above the client area, wider than the frame's other edges.
    const QRect client = XServer::client(top);
    EXPECT_GT(client.top() - frame.top(), frame.bottom() - client.bottom());
    const std::vector<std::string> allowed = XServer::atoms(top, "_NET_WM_ALLOWED_ACTIONS");
    auto allows = [&](const char* action) { return std::find(allowed.begin(), allowed.end(), action) != allowed.end(); };
    EXPECT_TRUE(allows("_NET_WM_ACTION_MINIMIZE"));
    EXPECT_TRUE(allows("_NET_WM_ACTION_CLOSE"));
    EXPECT_FALSE(allows("_NET_WM_ACTION_MAXIMIZE_HORZ"));
    EXPECT_FALSE(allows("_NET_WM_ACTION_MAXIMIZE_VERT"));
    EXPECT_FALSE(allows("_NET_WM_ACTION_RESIZE"));
}

// The update button's warning on an older Windows: its frame at the window
// frame's left + 30 and top + 80, its text as the lines it is written in,
// the last four indented by their eight tabs to the eighth tab stop, and the
// box as wide as its longest line.
TEST_F(Window, TheLongWarningStandsAtTheFramePlus30Plus80InItsFiveLines) {
    ASSERT_EQ(setenv("PEXAVO_OS_VERSION", "6.1.7601", 1), 0);
    createWindow(false);
    QWidget* top = window();
    ASSERT_NE(top, nullptr);
    ASSERT_TRUE(runUntil([&] { return settled(top); }, std::chrono::seconds(20)));
    // The window is centred once more when the window manager's frame becomes
    // known, which on a busy machine may come after it first settled: its
    // place is read once the form tells the frame's place.
    ASSERT_TRUE(runUntil(
        [&] {
            const QRect frame = XServer::frame(top);
            return UpdateFW->Left == frame.x() && UpdateFW->Top == frame.y();
        },
        std::chrono::seconds(20)));
    const QRect form = XServer::frame(top);

    auto inspect = [&](QDialog& dialog) {
        const QPoint wanted = form.topLeft() + QPoint(30, 80);
        auto placed = [&] { return settled(&dialog) && XServer::frame(&dialog).topLeft() == wanted; };
        vcl::Application->RunUntil(placed, std::chrono::seconds(20));
        const QRect frame = XServer::frame(&dialog);
        EXPECT_EQ(frame.topLeft(), wanted) << "the window's frame at " << form.x() << "," << form.y();
        EXPECT_EQ(dialog.windowTitle(), "Warning");
        EXPECT_EQ(textOf(dialog), QString::fromStdString(LongWarning).replace("\r\n", "\n"));

        auto* words = dialog.findChild<QWidget*>("message_text");
        ASSERT_NE(words, nullptr);
        const QFontMetrics metrics(words->font());
        const std::vector<Line> lines = linesIn(words->grab().toImage(), metrics.lineSpacing());
        ASSERT_EQ(lines.size(), 5u);
        const double tab_stops = 8 * 8 * QFontMetricsF(words->font()).averageCharWidth();
        EXPECT_LE(lines[0].left, 2);
        EXPECT_LE(std::abs(lines[1].left - tab_stops), 2) << "eight tabs end at the eighth tab stop";
        for (std::size_t i = 2; i < 5; ++i) {
            // Three blanks after the tabs.
            EXPECT_LE(std::abs(lines[i].left - tab_stops - 3 * metrics.horizontalAdvance(' ')), 2) << "line " << i + 1;
        }
        int longest = 0;
        for (const Line& line : lines) longest = std::max(longest, line.right + 1);
        EXPECT_LE(std::abs(words->width() - longest), 3) << "the text is as wide as its longest line";
    };
    bool inspected = false;
    answerDialogs([&](QDialog& dialog) {
        if (!inspected) {
            inspected = true;
            inspect(dialog);
        }
        return true;
    });
    UpdateFW->btn_update_fwClick(nullptr);
    ASSERT_TRUE(inspected);
    EXPECT_TRUE(runUntilUpdateEnds());
}

// A line wider than the screen wraps, at its words, so that the box stays
// within the screen's width; one that fits is not wrapped, and the box is no
// wider than it needs.
TEST_F(Window, AMessagesLineWrapsOnlyWhereTheBoxWouldOutgrowTheScreen) {
    createWindow(false);
    struct Case {
        std::string text;
        bool wraps;
    };
    std::string sentence;
    for (int i = 0; i < 60; ++i) sentence += "Update FW may have an error timeout ";
    const Case cases[] = {{"a. forbid to pull out pexavo in updating\r\n", false}, {sentence, true}};
    const Case* shown = nullptr;
    auto inspect = [&](QDialog& dialog) {
        auto* words = dialog.findChild<QWidget*>("message_text");
        ASSERT_NE(words, nullptr);
        const std::vector<Line> lines = linesIn(words->grab().toImage(), QFontMetrics(words->font()).lineSpacing());
        EXPECT_LE(XServer::frame(&dialog).width(), dialog.screen()->availableGeometry().width());
        if (shown->wraps) {
            EXPECT_GT(lines.size(), 1u);
            for (const Line& line : lines) EXPECT_LT(line.right, words->width());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_LE(std::abs(words->width() - (lines[0].right + 1)), 3);
        }
    };
    answerDialogs([&](QDialog& dialog) {
        if (shown != nullptr) inspect(dialog);
        shown = nullptr;
        return true;
    });
    for (const Case& c : cases) {
        shown = &c;
        vcl::MessageDlgPos(c.text, vcl::TMsgDlgType::mtWarning, vcl::mbOK, 0, UpdateFW->Left + 30, UpdateFW->Top + 80);
        EXPECT_EQ(shown, nullptr) << "not shown: " << c.text.substr(0, 40);
    }
}

TEST_F(Window, PicturesShowTheNotesInRedTheProgressAndTheButtonsState) {
    createWindow(false);
    UpdateFW->lab_notes->SetCaption("Please Pull out 1 Pexavo");
    UpdateFW->ProgressBar1->SetPosition(40);
    QImage image = picture();
    ASSERT_EQ(image.size(), QSize(552, 293));

    const QRect notes = control("lab_notes")->geometry();
    EXPECT_GT(count(image, notes, red), 20) << "the notes are drawn in red";
    EXPECT_EQ(count(image, notes, dark), 0);
    const QRect status = control("lab_process")->geometry();
    EXPECT_GT(count(image, status, dark), 50) << "the status line is drawn in the window's text colour";

    // 40 of 100: the fill ends at 40 % of the bar's inner width.
    const QColor fill(6, 176, 37), empty(230, 230, 230);
    const int middle = 230 + 63 / 2;
    EXPECT_EQ(image.pixelColor(552 * 40 / 100 - 12, middle), fill);
    EXPECT_EQ(image.pixelColor(552 * 40 / 100 + 12, middle), empty);
    EXPECT_EQ(image.pixelColor(5, middle), fill);
    EXPECT_EQ(image.pixelColor(540, middle), empty);

    // Disabled: grey text and no black; enabled: black text on the face.
    const QRect face = control("btn_update_fw")->geometry().adjusted(4, 4, -4, -4);
    auto grey = [](QColor c) { return std::abs(c.red() - 109) < 30 && c.red() == c.green() && c.green() == c.blue(); };
    EXPECT_EQ(count(image, face, dark), 0);
    EXPECT_GT(count(image, face, grey), 20);
    UpdateFW->btn_update_fw->SetEnabled(true);
    image = picture();
    EXPECT_GT(count(image, face, dark), 20);
    EXPECT_EQ(image.pixelColor(face.topLeft() + QPoint(2, 2)), QColor(240, 240, 240));
}

TEST_F(Window, ChangesFromAWorkerReachTheWindowInTheirLastState) {
    createWindow(false);
    std::thread worker([] {
        for (int p = 0; p <= 70; p += 10) UpdateFW->ProgressBar1->SetPosition(p);
        UpdateFW->lab_process->SetCaption("Update Firmware Sending");
    });
    worker.join();
    ASSERT_TRUE(runUntil([&] { return control<QProgressBar>("ProgressBar1")->value() == 70; }));
    EXPECT_EQ(control<QLabel>("lab_process")->text(), "Update Firmware Sending");
    EXPECT_EQ(control<QLabel>("lab_process")->size(), control<QLabel>("lab_process")->sizeHint());
}

TEST_F(Window, AMinimisedWindowReadsAsHiddenAndARestoreBringsItBack) {
    createWindow(false);
    QWidget* top = window();
    HWND handle = UpdateFW->Handle();
    ASSERT_TRUE(IsWindowVisible(handle));
    // The window system takes the window off the screen: the form still
    // thinks it shown, the window services tell the truth.
    top->showMinimized();
    ASSERT_TRUE(runUntil([&] { return !IsWindowVisible(handle); }));
    EXPECT_TRUE(UpdateFW->Visible());

    // What a second start does.
    EXPECT_TRUE(PostMessageA(handle, WM_SYSCOMMAND, SC_RESTORE, 0));
    EXPECT_TRUE(SetForegroundWindow(handle));
    ASSERT_TRUE(runUntil([&] { return IsWindowVisible(handle) != FALSE; }));
    EXPECT_FALSE(top->isMinimized());
    EXPECT_TRUE(top->isVisible());
}

TEST_F(Window, ClosingDuringAnUpdateWaitsForItsEndAndSaysWhy) {
    leaveRoomForRestarts();
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    // The user closes the window once the update writes the box's flash.
    bool asked = false;
    // Nobody answers the refusal: it stays up until the window goes.
    answerDialogs([&](QDialog&) { return !asked; });
    bool closed = false;
    bool dialog_left_behind = false;
    UpdateFW->btn_update_fwClick(nullptr);
    ASSERT_TRUE(runUntil([&] {
        if (!asked && UpdateFW->ProgressBar1->Position() >= 20) {
            asked = true;
            // As the title bar's close button does, from an event of its own.
            QTimer::singleShot(0, window(), [this] { window()->close(); });
        }
        if (!asked || UpdateFW->Visible()) return false;
        // The window closed at the end of the update: its dialog went with it.
        // (Asked once: the close returns only when its dialog has gone.)
        if (!closed) dialog_left_behind = QApplication::activeModalWidget() != nullptr;
        closed = true;
        return true;
    }));
    ASSERT_TRUE(asked);
    EXPECT_FALSE(dialog_left_behind);
    // The update went to its end: the box runs the new versions.
    EXPECT_EQ(box->firmwareVersion(), NewFirmware);
    EXPECT_EQ(box->bootLoaderVersion(), NewBootLoader);
    const auto texts = dialogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), TUpdateFW::CloseDuringUpdateText), texts.end());
    for (const auto& m : platform::shownMessages())
        if (m.text == TUpdateFW::CloseDuringUpdateText) {
            EXPECT_EQ(m.x, UpdateFW->Left + 30);
            EXPECT_EQ(m.y, UpdateFW->Top + 80);
        }
    // Then the window closed, and the message loop ends.
    EXPECT_FALSE(UpdateFW->Visible());
    EXPECT_TRUE(vcl::Application->Terminated());
}

TEST_F(Window, ClosingWhileNoUpdateRunsClosesAtOnce) {
    createWindow(false);
    window()->close();
    EXPECT_FALSE(UpdateFW->Visible());
    EXPECT_FALSE(window()->isVisible());
    EXPECT_TRUE(vcl::Application->Terminated());
    EXPECT_TRUE(dialogTexts().empty());
}

// Without any display the program says what to set, on one line, and ends
// with a status that is not 0; Qt never gets to abort it.
TEST(NoDisplay, OneLineSaysWhatToSet) {
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/TrelixUpDateFW";
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PEXAVO_SESSION=nodisplay-" +
                                std::to_string(getpid()) + " " + program + " 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string errors;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) errors += buffer;
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << errors;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("set DISPLAY"), std::string::npos) << errors;
    EXPECT_NE(errors.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << errors;
}

}  // namespace
