// The window's modal message boxes: the icon of their type, the platform's standard caption,
// the listed buttons. Main thread only.
#pragma once

#include <QString>

class QWidget;

namespace qxapp {

enum class BoxType { kWarning, kError, kConfirmation, kInformation };
enum class BoxButtons { kYesNo, kOk };
enum class BoxAnswer { kYes, kNo, kOk };

// Shows a modal box over `parent` and waits for the answer. Return presses Yes (or OK).
BoxAnswer showMessageBox(QWidget* parent, BoxType type, BoxButtons buttons, const QString& text);

}  // namespace qxapp
