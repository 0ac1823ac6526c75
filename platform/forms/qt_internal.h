// What the Qt files of the class library share: the application's
// (qt_application.cpp), the window's widgets (qt_widgets.cpp) and the modal
// message boxes (qt_dialogs.cpp).
#pragma once

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QString>
#include <string>

#include "pexavo/forms.h"

class QWidget;

namespace vcl {
namespace detail {

// A text of the class library (UTF-8, lines ended by CR LF or LF) as Qt draws it.
QString text(const std::string& narrow);
QColor colourOf(TColor colour);
QFont fontOf(const TFont& font);
// Places a top-level window's frame, title bar included (see qt_widgets.cpp).
void placeFrameAt(QWidget* window, QPoint place);
// True when dialogs answer OK by themselves, `after_ms` after they came up.
bool dialogsAnswerThemselves(int& after_ms);
// Drops the widgets of every form still alive, before the QApplication goes.
void dropAllWidgets();

}  // namespace detail
}  // namespace vcl
