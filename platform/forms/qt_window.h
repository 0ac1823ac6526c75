// The class library's own access to Qt: the program's QApplication on the
// user-interface thread, and work handed to that thread's event loop.
#pragma once

#include <functional>

class QObject;
class QWidget;

namespace vcl {
class TControl;
namespace detail {

// Makes the QApplication on the calling thread when there is none yet (a
// program without a display ends here with one line that says what to set);
// true when Qt can be used on this thread.
bool ensureQt();
bool onQtThread();
// Runs `work` on the user-interface thread's event loop; false when Qt is
// not running (not yet, or no more).
bool postToQt(std::function<void()> work);
// The parent of the library's own Qt objects (timers); null without Qt.
QObject* qtRoot();
// Modal dialogs up now on the user-interface thread. Their loop still runs
// the work other threads hand in, but no timer ticks: the handler that showed
// the dialog goes on first, as when the dialog blocked the thread.
extern int modal_dialogs;

// The widget that shows a control, on the user-interface thread; null when
// it is not drawn.
QWidget* widgetOf(const TControl& control);

}  // namespace detail
}  // namespace vcl
