// pexavo-grab WINDOW-ID FILE.png: saves the picture of an X window, as the X
// server shows it, to a PNG file. The demo takes its pictures with it.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pexavo-grab WINDOW-ID FILE.png\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long long window = std::strtoull(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || window == 0) {
        std::fprintf(stderr, "pexavo-grab: not a window id: %s\n", argv[1]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");  // the picture comes from the X server
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap picture = screen != nullptr ? screen->grabWindow(static_cast<WId>(window)) : QPixmap();
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "pexavo-grab: no picture of window %s\n", argv[1]);
        return 1;
    }
    return 0;
}
