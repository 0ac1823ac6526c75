// Modal message dialogs. They are shown on the user-interface thread, as
// dialogs belong to it; a worker that shows one waits until it is closed.
#include "internal.h"
#include "presenter.h"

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
    detail::DialogRequest request;
    request.kind = "MessageDlg";
    request.caption = captionOf(type);
    request.text = message;
    request.flags = buttons;
    request.type = type;
    request.placed = placed;
    request.x = x;
    request.y = y;
    // It stands over the program's main window while that is shown.
    if (Application != nullptr) {
        const TForm* main_form = Application->MainForm();
        if (main_form != nullptr && main_form->Visible()) request.owner = main_form;
    }
    bool answered = false;
    auto show = [&] {
        answered = detail::presentDialog(request);  // returns when it was closed
    };
    if (Application != nullptr && !Application->OnUiThread())
        Application->Synchronize(show);
    else
        show();
    // A dialog that never came up (the application had closed), or that went
    // with its window, was answered by no button.
    return answered ? mrOk : 0;
}

}  // namespace

int MessageDlgPos(const std::string& message, TMsgDlgType type, unsigned buttons, int, int x, int y) {
    return showDialog(message, type, buttons, true, x, y);
}

int MessageDlg(const std::string& message, TMsgDlgType type, unsigned buttons, int) {
    return showDialog(message, type, buttons, false, 0, 0);
}

}  // namespace vcl
