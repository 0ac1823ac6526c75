// The device access library's message box and simple message: drawn on the
// display by pexavo-message while the caller waits, told on standard error
// only when there is no display. The tests run under Qt's offscreen platform,
// where the box answers OK by itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "pexavo/platform/runtime.h"
#include "pexavo/platform/vcl.h"

namespace {

// What the calling process and the programs it starts write on standard
// output while `show` runs.
template <class Show>
std::string standardOutputOf(Show show) {
    char name[] = "/tmp/pexavo-message-out-XXXXXX";
    const int file = mkstemp(name);
    EXPECT_GE(file, 0);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    show();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    unlink(name);
    return text.str();
}

struct DrawnCase {
    const char* name;
    const char* text;
    int flags;
    bool simple;  // the simple message, else the application's message box
    const char* line;
};

void PrintTo(const DrawnCase& c, std::ostream* out) { *out << c.name; }

class Drawn : public ::testing::TestWithParam<DrawnCase> {};

// The line comes from the drawing program once its box has been closed: that
// it is there when the call returns shows that the call waited for it.
TEST_P(Drawn, TheBoxIsDrawnAndTheCallReturnsWhenItHasBeenClosed) {
    const DrawnCase& c = GetParam();
    ASSERT_EQ(setenv("QT_QPA_PLATFORM", "offscreen", 1), 0);
    int pressed = 0;
    const std::string out = standardOutputOf([&] {
        if (c.simple)
            vcl::ShowMessage(c.text);
        else
            pressed = vcl::ApplicationMessageBox(c.text, "Warning", c.flags);
    });
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (!c.simple) {
        EXPECT_EQ(pressed, vcl::IDOK);
    }
    const auto shown = platform::shownMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, Drawn,
    ::testing::Values(
        DrawnCase{"NoMemory", "Failed allocating memory", vcl::MB_OK | vcl::MB_ICONSTOP, false,
                  "pexavo-message: caption=\"Warning\" text=\"Failed allocating memory\" icon=stop buttons=OK"},
        // The simple message's caption is the program's name.
        DrawnCase{"NoWinUsb", "Error: WINUSB.DLL could not be loaded !!", vcl::MB_OK, true,
                  "pexavo-message: caption=\"message_box_test\" text=\"Error: WINUSB.DLL could not be loaded !!\" "
                  "icon=none buttons=OK"},
        // The text reaches the box as it stands: nothing on the way reads it as a command.
        DrawnCase{"TextAsItStands", "$(touch /tmp/pexavo-no) \"; exit 3 #", vcl::MB_OK, false,
                  "text=\"$(touch /tmp/pexavo-no) \"; exit 3 #\" icon=none"}),
    [](const ::testing::TestParamInfo<DrawnCase>& case_info) { return std::string(case_info.param.name); });

TEST(NotDrawn, WithoutADisplayTheMessageIsToldOnStandardErrorOnly) {
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) ASSERT_EQ(unsetenv(name), 0);
    int pressed = 0;
    ::testing::internal::CaptureStderr();
    const std::string out = standardOutputOf(
        [&] { pressed = vcl::ApplicationMessageBox("Failed allocating memory", "Warning", vcl::MB_ICONSTOP); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("pexavo-message"), std::string::npos) << out;
    EXPECT_NE(err.find("Warning: Failed allocating memory"), std::string::npos) << err;
    EXPECT_EQ(pressed, vcl::IDOK);
}

}  // namespace
