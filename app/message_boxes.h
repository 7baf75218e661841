// The window's modal message boxes, all shown through one function so that tests can answer
// them. The replaceable function is process-wide state of the window; main thread only.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace qxapp {

enum class BoxType { kWarning, kError, kConfirmation, kInformation };
enum class BoxButtons { kYesNo, kOk };
enum class BoxAnswer { kYes, kNo, kOk };

// Shows a modal box over `parent` with the icon of its type and waits for the answer.
BoxAnswer showMessageBox(QWidget* parent, BoxType type, BoxButtons buttons, const QString& text);

using MessageBoxFunction = std::function<BoxAnswer(QWidget* parent, BoxType, BoxButtons, const QString& text)>;
// Replaces how boxes are shown (a test answers them); empty restores the real boxes.
// Returns the previous function.
MessageBoxFunction setMessageBoxFunction(MessageBoxFunction f);

}  // namespace qxapp
