// The exception reporter (stands for the platform's crash reporter): exceptions that escape an
// event handler are shown in a report dialog and the program goes on; a fatal signal writes a
// crash report file. Reports are made in the main thread; the crash handler is process-wide.
#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>
#include <string>

namespace qxapp {

struct ExceptionReport {
  QString text;   // the exception's own message, with its type where known
  QString trace;  // the stack where the exception was thrown, one frame per line
};

// Builds a report of the exception in flight; call it inside a catch block.
ExceptionReport reportOfCurrentException();

// Hands a report to the report handler: by default a modal report dialog; tests replace it.
void reportException(const ExceptionReport& report);
// Reports the exception in flight; call it inside a catch block.
void reportCurrentException();
using ReportHandler = std::function<void(const ExceptionReport&)>;
// Replaces the handler; an empty one restores the dialog. Returns the previous handler.
ReportHandler setReportHandler(ReportHandler handler);

// The one path for an exception that escapes a handler of ours: runs `handler`, reports what
// escapes it and returns false, so that the event loop carries on. Every way into our handlers
// goes through it: the window wraps its slots in it at their own boundary (Qt's widget code is
// built without exceptions, so nothing may unwind through it), and the application's notify()
// delivers every event inside it.
template <class F>
bool runHandler(F&& handler) noexcept {
  try {
    handler();
    return true;
  } catch (...) {
    // The handler's work is cut short; the window keeps whatever state it left.
    reportCurrentException();
    return false;
  }
}

// The application object: every event is delivered through runHandler.
class ReportingApplication : public QApplication {
  Q_OBJECT

 public:
  ReportingApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that write a crash report
// (signal and stack) to `reportPath`, then let the signal end the program as it would have.
// An exception that nothing catches adds its text and the stack where it was thrown.
void installCrashHandler(const std::string& reportPath);
// "<temp dir>/qxtest-crash-<pid>.txt"
std::string defaultCrashReportPath();

}  // namespace qxapp
