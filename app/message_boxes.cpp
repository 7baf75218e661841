/*
 * Each call builds a fresh QMessageBox on the stack, sets its icon, caption, text and buttons, and
 * blocks in exec() until it is answered. exec() runs an event loop of its own, so timers and
 * queued calls still run while the caller waits.
 */
#include "app/message_boxes.h"

#include <QMessageBox>

namespace qxapp {

namespace {

BoxAnswer realBox(QWidget* parent, BoxType type, BoxButtons buttons, const QString& text) {
  QMessageBox box(parent);
  // The platform's standard captions for each box type.
  switch (type) {
    case BoxType::kWarning:
      box.setIcon(QMessageBox::Warning);
      box.setWindowTitle(QObject::tr("Warning"));
      break;
    case BoxType::kError:
      box.setIcon(QMessageBox::Critical);
      box.setWindowTitle(QObject::tr("Error"));
      break;
    case BoxType::kConfirmation:
      box.setIcon(QMessageBox::Question);
      box.setWindowTitle(QObject::tr("Confirm"));
      break;
    case BoxType::kInformation:
      box.setIcon(QMessageBox::Information);
      box.setWindowTitle(QObject::tr("Information"));
      break;
  }
  // The texts carry Windows line breaks; a label wants plain ones.
  box.setText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  // Anything but Yes counts as No: Escape or closing the window presses the No button in Qt, so
  // dismissing the question never confirms it.
  if (buttons == BoxButtons::kYesNo) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes ? BoxAnswer::kYes : BoxAnswer::kNo;
  }
  // With a single button, closing the box means the same as pressing it, so exec()'s result is not
  // looked at.
  box.setStandardButtons(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
  return BoxAnswer::kOk;
}

}  // namespace

BoxAnswer showMessageBox(QWidget* parent, BoxType type, BoxButtons buttons, const QString& text) {
  return realBox(parent, type, buttons, text);
}

}  // namespace qxapp
