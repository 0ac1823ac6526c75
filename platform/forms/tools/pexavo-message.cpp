// pexavo-message CAPTION TEXT FLAGS: draws the message box that a library
// without a window toolkit of its own shows (the device access library's
// message box and simple message), as the window class library draws its
// dialogs, and returns when the user has pressed OK. Its caller waits for it,
// as for a modal box. One line on standard output tells what was shown once
// it has been closed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pexavo/forms.h"
#include "pexavo/platform/vcl.h"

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
    vcl::DrawMessageBox(caption, text, static_cast<unsigned>(flags));
    const bool stop_icon = (flags & vcl::MB_ICONSTOP) != 0;
    std::printf("pexavo-message: caption=\"%s\" text=\"%s\" icon=%s buttons=OK\n", caption.c_str(), text.c_str(),
                stop_icon ? "stop" : "none");
    return 0;
}
