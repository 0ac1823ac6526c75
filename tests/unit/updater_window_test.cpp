// The updater's window as drawn: its design (sizes, places, fonts, colours,
// title-bar buttons, icon), what the pictures of it show, and closing it
// while an update writes the box. Runs on whatever display Qt was given: in
// memory under the tests' offscreen platform, and on a real X server (Xvfb)
// where the pictures are taken from the screen.
#include <QApplication>
#include <QFontInfo>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <sys/wait.h>

#include <cstdio>

#include "updater_fixture.h"

namespace {

using testing_support::NewBootLoader;
using testing_support::NewFirmware;
using testing_support::OldVersion;

class Window : public testing_support::UpdaterFixture {
protected:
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

    // Centred on the screen, and the form knows where it stands (its dialogs
    // are placed from it).
    const QRect screen = top->screen()->availableGeometry();
    EXPECT_LE(std::abs(top->frameGeometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(top->frameGeometry().center().y() - screen.center().y()), 1);
    EXPECT_EQ(UpdateFW->Left, top->frameGeometry().x());
    EXPECT_EQ(UpdateFW->Top, top->frameGeometry().y());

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
    UpdateFW->btn_update_fwClick(nullptr);
    ASSERT_TRUE(runUntil([&] {
        if (!asked && UpdateFW->ProgressBar1->Position() >= 20) {
            asked = true;
            window()->close();  // as the title bar's close button does
        }
        return !UpdateFW->UpdateRunning();
    }));
    ASSERT_TRUE(asked);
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
