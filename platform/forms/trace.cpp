// The trace: one line "<control>: <what>" per visible change, into the
// form's output and on standard output, so that the window can be followed
// in a terminal or a log. It draws nothing; the Qt window is the other
// presenter, and every presenter is told through the functions here.
#include "internal.h"
#include "presenter.h"

namespace vcl::detail {
namespace {

std::string describe(const Change& change) {
    switch (change.property) {
    case Property::Caption:
        return quoted(change.text);
    case Property::FontColour:
        return "colour " + IntToHex(static_cast<unsigned>(change.number), 6);
    case Property::Enabled:
        return change.number != 0 ? "enabled" : "disabled";
    case Property::Position:
        return IntToStr(change.number);
    case Property::Visible:
        return change.number != 0 ? "shown" : "hidden";
    case Property::Restore:
        return "restored";
    case Property::Foreground:
        return "brought to the foreground";
    case Property::Top:
        return "brought to the top";
    }
    return {};
}

class Trace final : public Presenter {
public:
    void realize(TControl&, ControlKind) override {}
    void destroyed(TControl&) override {}
    void changed(TControl& control, const Change& change) override {
        const std::string line = control.Name() + ": " + describe(change);
        if (TForm* owner = control.Owner()) {
            owner->Write(line);
        } else if (auto* form = dynamic_cast<TForm*>(&control)) {
            form->Write(line);
        } else {
            printLine(line);
        }
    }
};

}  // namespace

Presenter& tracePresenter() {
    // Never destroyed: forms still alive when the program ends go after every
    // function-local static.
    static auto* trace = new Trace;
    return *trace;
}

void realizeControl(TControl& control, ControlKind kind) {
    tracePresenter().realize(control, kind);
    windowPresenter().realize(control, kind);
}

void controlChanged(TControl& control, const Change& change) {
    tracePresenter().changed(control, change);
    windowPresenter().changed(control, change);
}

void controlDestroyed(TControl& control) {
    tracePresenter().destroyed(control);
    windowPresenter().destroyed(control);
}

}  // namespace vcl::detail
