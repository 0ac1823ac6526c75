// The one seam between the class library's controls and what shows them.
// A control tells its presenters when it is realized (its design is set up),
// when one of its properties changes (with the new value, so nobody has to
// read it back under the control's lock), and when it is destroyed; dialogs
// are presented through the same seam. Two presenters listen: the trace, which
// writes one line per change, and the Qt window, which draws the controls.
#pragma once

#include <cstdint>
#include <string>

#include "pexavo/forms.h"

namespace vcl::detail {

enum class ControlKind { Form, Label, ProgressBar, Button, Timer };

enum class Property {
    Caption,     // text
    FontColour,  // number: a TColor
    Enabled,     // number: 0 or 1
    Position,    // number: the bar's position
    Visible,     // number: 0 or 1
    Restore,     // the system command restore reached the window
    Foreground,  // the window is to become the foreground window
    Top,         // the window is to come to the top of the window order
};

struct Change {
    Property property;
    std::string text;
    long long number = 0;
};

struct DialogRequest {
    std::string kind;  // "MessageDlg", "MessageBox"
    std::string caption;
    std::string text;
    unsigned flags = 0;
    TMsgDlgType type = TMsgDlgType::mtInformation;
    bool placed = false;  // the frame's top-left at x, y; else centred
    int x = 0, y = 0;
    // The window the dialog stands over, if any: it goes when that window closes.
    const TForm* owner = nullptr;
};

class Presenter {
public:
    virtual ~Presenter() = default;
    virtual void realize(TControl& control, ControlKind kind) = 0;
    // Called on the thread that made the change, in the order of the changes
    // of one control; a presenter that must act on the user-interface thread
    // hands the change over itself.
    virtual void changed(TControl& control, const Change& change) = 0;
    virtual void destroyed(TControl& control) = 0;
};

// The trace: "<control>: <what>" into the form's output and on standard output.
Presenter& tracePresenter();
// The Qt window, drawn by Qt Widgets.
Presenter& windowPresenter();

// Every presenter, in order: the trace first, so that a line is written
// before the window reacts.
void realizeControl(TControl& control, ControlKind kind);
void controlChanged(TControl& control, const Change& change);
void controlDestroyed(TControl& control);

// Whether the window system shows the form's window (any thread).
bool windowShown(const TForm& form);

// Shows a modal dialog on the calling thread, which must be the
// user-interface thread; returns when it was closed: true when a button (or
// its own answer) closed it, false when it went with its window.
bool presentDialog(const DialogRequest& request);

}  // namespace vcl::detail
