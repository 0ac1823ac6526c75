// Modal message dialogs. They are shown on the user-interface thread, as
// dialogs belong to it; a worker that shows one waits until it is closed.
#include "internal.h"
#include "pexavo/platform/runtime.h"

namespace vcl {
namespace {

std::string captionOf(TMsgDlgType type) {
    switch (type) {
    case TMsgDlgType::mtWarning:
        return "Warning";
    case TMsgDlgType::mtError:
        return "Error";
    case TMsgDlgType::mtInformation:
        return "Information";
    case TMsgDlgType::mtConfirmation:
        return "Confirm";
    case TMsgDlgType::mtCustom:
        break;
    }
    return Application != nullptr ? Application->Title : std::string();
}

int showDialog(const std::string& message, TMsgDlgType type, unsigned buttons, bool placed, int x, int y) {
    platform::ShownMessage shown;
    shown.kind = "MessageDlg";
    shown.caption = captionOf(type);
    shown.text = message;
    shown.flags = buttons;
    shown.placed = placed;
    shown.x = x;
    shown.y = y;
    bool closed = false;
    auto show = [&] {
        platform::showMessage(shown);  // returns when the user has closed it
        closed = true;
    };
    if (Application != nullptr && !Application->OnUiThread())
        Application->Synchronize(show);
    else
        show();
    // A dialog that never came up (the application had closed) was answered by no button.
    return closed ? mrOk : 0;
}

}  // namespace

int MessageDlgPos(const std::string& message, TMsgDlgType type, unsigned buttons, int, int x, int y) {
    return showDialog(message, type, buttons, true, x, y);
}

int MessageDlg(const std::string& message, TMsgDlgType type, unsigned buttons, int) {
    return showDialog(message, type, buttons, false, 0, 0);
}

}  // namespace vcl
