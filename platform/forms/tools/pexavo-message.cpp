// pexavo-message CAPTION TEXT FLAGS: draws the message box that a library
// without a window toolkit of its own shows (the device access library's
// message box and simple message), and returns when the user has pressed OK.
// Its caller waits for it, as for a modal box. One line on standard output
// tells what was shown once it has been closed.
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The icon of the message box flags (MB_ICONSTOP and its kin), and its name
// in the line on standard output.
struct Icon {
    QMessageBox::Icon icon;
    const char* name;
};

Icon iconOf(unsigned flags) {
    switch (flags & 0xF0u) {
        case 0x10: return {QMessageBox::Critical, "stop"};
        case 0x20: return {QMessageBox::Question, "question"};
        case 0x30: return {QMessageBox::Warning, "warning"};
        case 0x40: return {QMessageBox::Information, "information"};
        default: return {QMessageBox::NoIcon, "none"};
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pexavo-message CAPTION TEXT FLAGS\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long flags = std::strtoul(argv[3], &end, 0);
    if (end == argv[3] || *end != '\0') {
        std::fprintf(stderr, "pexavo-message: not a number of flags: %s\n", argv[3]);
        return 2;
    }
    const std::string caption = argv[1];
    const std::string text = argv[2];
    const Icon icon = iconOf(static_cast<unsigned>(flags));

    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication application(qt_argc, qt_argv);
    QMessageBox box(icon.icon, QString::fromLocal8Bit(caption.c_str()), QString::fromLocal8Bit(text.c_str()),
                    QMessageBox::Ok);
    // As the program's own dialogs: nobody can press a button of a box drawn
    // into memory, and PEXAVO_DIALOG_AUTOCLOSE_MS answers it after that long.
    int after_ms = -1;
    if (const char* value = std::getenv("PEXAVO_DIALOG_AUTOCLOSE_MS"); value != nullptr && *value != '\0')
        after_ms = std::max(0, std::atoi(value));
    else if (QGuiApplication::platformName() == "offscreen")
        after_ms = 0;
    if (after_ms >= 0) QTimer::singleShot(after_ms, &box, [&box] { box.done(QMessageBox::Ok); });
    box.exec();
    std::printf("pexavo-message: caption=\"%s\" text=\"%s\" icon=%s buttons=OK\n", caption.c_str(), text.c_str(),
                icon.name);
    return 0;
}
