// The exception reporter's dialog: the exception's text and stack trace, with buttons to copy
// the report to the clipboard or save it to a file. Created on the stack by reportException;
// main thread only.
#pragma once

#include <QDialog>

#include "app/reporter/exception_reporter.h"

namespace qxapp {

class ReportDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ReportDialog(const ExceptionReport& report, QWidget* parent = nullptr);

  // The whole report as plain text, as copied and saved.
  QString reportText() const { return text_; }

  void copyToClipboard();
  // Writes the report to `path`; false when the file cannot be written.
  bool saveTo(const QString& path);

 private:
  QString text_;
};

}  // namespace qxapp
