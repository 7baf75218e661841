#include "app/reporter/exception_reporter.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QMetaObject>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "app/reporter/report_dialog.h"
#include "app/reporter/throw_trace.h"

namespace qxapp {

namespace {

ReportHandler& handlerSlot() {
  static ReportHandler handler;
  return handler;
}

QString demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  QString out = QString::fromUtf8(status == 0 && readable ? readable : name);
  std::free(readable);
  return out;
}

// The stack where the exception in flight was thrown; where it is caught when the throw was not
// recorded (see throw_trace.h), said so in the first line.
QString traceOfCurrentException() {
  ThrowTrace thrown;
  if (throwTraceOf(std::current_exception(), thrown))
    return QString::fromStdString(describeFrames(thrown.frames, thrown.count));
  std::array<void*, 64> frames{};
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  return QStringLiteral("(where the exception was thrown is not known; where it was caught:)\n") +
         QString::fromStdString(describeFrames(frames.data(), n));
}

}  // namespace

ExceptionReport reportOfCurrentException() {
  ExceptionReport report;
  report.trace = traceOfCurrentException();
  const std::type_info* type = abi::__cxa_current_exception_type();
  const QString typeName = type ? demangle(type->name()) : QStringLiteral("unknown exception");
  try {
    throw;
  } catch (const std::exception& e) {
    report.text = typeName + QStringLiteral(": ") + QString::fromUtf8(e.what());
  } catch (...) {
    report.text = typeName;
  }
  return report;
}

void reportException(const ExceptionReport& report) {
  if (const ReportHandler& h = handlerSlot()) {
    h(report);
    return;
  }
  // A report that arrives while a report dialog is open (its own event loop runs the window's
  // events) goes to stderr rather than stacking dialogs.
  static bool showing = false;
  if (showing) {
    std::fprintf(stderr, "qxtest: %s\n%s", report.text.toLocal8Bit().constData(),
                 report.trace.toLocal8Bit().constData());
    return;
  }
  showing = true;
  ReportDialog dialog(report, QApplication::activeWindow());
  dialog.exec();
  showing = false;
}

void reportCurrentException() {
  reportException(reportOfCurrentException());
}

ReportHandler setReportHandler(ReportHandler handler) {
  ReportHandler previous = std::move(handlerSlot());
  handlerSlot() = std::move(handler);
  return previous;
}

ReportingApplication::ReportingApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ReportingApplication::notify(QObject* receiver, QEvent* event) {
  bool handled = false;
  runHandler([&] { handled = QApplication::notify(receiver, event); });
  return handled;
}

// --- fatal signals -------------------------------------------------------------------------

namespace {

// Filled before any signal can arrive: a signal handler may not allocate.
char gCrashPath[4096];
// The exception that ends the program through std::terminate, and where it was thrown: written
// by the terminate handler (which may allocate), read by the SIGABRT handler that follows.
char gTerminatingException[32 * 1024];
std::terminate_handler gPreviousTerminate = nullptr;
constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void writeAll(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void onFatalSignal(int sig) {
  // Only async-signal-safe calls from here on (backtrace was warmed up at install).
  const int fd = ::open(gCrashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[64] = "qxtest crash report\nsignal ";
    char digits[12];
    int n = 0;
    for (int v = sig; v > 0 && n < 11; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t len = std::strlen(line);
    while (n > 0) line[len++] = digits[--n];
    line[len++] = '\n';
    line[len] = '\0';
    writeAll(fd, line);
    writeAll(fd, "stack:\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    writeAll(fd, gTerminatingException);
    ::close(fd);
    writeAll(STDERR_FILENO, "qxtest: fatal signal; crash report written to ");
    writeAll(STDERR_FILENO, gCrashPath);
    writeAll(STDERR_FILENO, "\n");
  }
  // Let the signal do what it would have done without us: end the program (and dump core).
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  if (std::current_exception()) {
    try {
      const ExceptionReport report = reportOfCurrentException();
      const std::string section =
          "exception: " + report.text.toStdString() + "\nthrown at:\n" + report.trace.toStdString();
      const std::size_t n = std::min(section.size(), sizeof gTerminatingException - 1);
      std::memcpy(gTerminatingException, section.data(), n);
      gTerminatingException[n] = '\0';
    } catch (...) {
      // Out of memory while describing it: the crash report goes without the exception.
    }
  }
  if (gPreviousTerminate != nullptr) gPreviousTerminate();  // the runtime's: prints, aborts
  std::abort();
}

}  // namespace

void installCrashHandler(const std::string& reportPath) {
  std::strncpy(gCrashPath, reportPath.c_str(), sizeof gCrashPath - 1);
  gCrashPath[sizeof gCrashPath - 1] = '\0';

  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now, not inside the handler

  // A stack overflow leaves no stack for the handler: give it one of its own.
  static std::array<char, 64 * 1024> altStack;
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);

  // An exception that nothing catches ends the program through std::terminate and SIGABRT.
  if (std::get_terminate() != onTerminate) gPreviousTerminate = std::set_terminate(onTerminate);
}

std::string defaultCrashReportPath() {
  return QDir::temp().filePath(QStringLiteral("qxtest-crash-%1.txt").arg(::getpid())).toStdString();
}

}  // namespace qxapp
