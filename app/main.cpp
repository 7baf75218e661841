// Program entry of qxtest: the application object, the main window, the message loop.
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QThread>

#include "app/MainU.h"
#include "app/command_line.h"
#include "app/reporter/exception_reporter.h"
#include "client/io_runtime.h"
#include "client/session.h"

int main(int argc, char** argv) {
  // First: --help and --version need no display, and a wrong argument opens no window.
  if (const auto status = qxapp::readCommandLine(argc, argv)) return *status;
  // Joins the client library's I/O thread as main returns, after every connection owner below.
  qxclient::IoThreadStop ioThreadStop;
  qxapp::installCrashHandler(qxapp::defaultCrashReportPath());
  qxapp::ReportingApplication app(argc, argv);
  // Ties the window to its desktop menu entry (qxtest.desktop) where the desktop asks by name.
  QGuiApplication::setDesktopFileName(QStringLiteral("qxtest"));

  // The client library's beep for a refused login; it may come from any thread.
  qxclient::setBeepHook([] {
    if (QThread::currentThread() == qApp->thread())
      QApplication::beep();
    else
      QMetaObject::invokeMethod(
          qApp, [] { QApplication::beep(); }, Qt::QueuedConnection);
  });

  TForm23 form;
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    form.move(screen->availableGeometry().center() - form.rect().center());
  form.show();
  return app.exec();
}
