// The application shell: the version record read back from a program file, the exception
// reporter (an exception escaping a handler is reported and the program goes on), the report
// dialog, and the crash report of a fatal signal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "app/reporter/exception_reporter.h"
#include "app/reporter/report_dialog.h"
#include "version/version_record.h"

namespace reportertest {

// Where the reporter tests' exceptions come from: a function the compiler may neither inline nor
// clone, so its name must head the stack of the throw.
[[gnu::noipa]] void raiseFromKnownPlace(int kind) {
  if (kind == 0) throw std::runtime_error("boom");
  if (kind == 1) throw std::system_error(EPIPE, std::generic_category());
  if (kind == 2) throw 42;
  std::vector<int> empty;
  (void)empty.at(static_cast<std::size_t>(kind));  // thrown inside the C++ library
}

// The same exception, caught and thrown again here: a stack taken where it ends the program no
// longer holds the function that threw it.
[[gnu::noipa]] void rethrowElsewhere() {
  try {
    raiseFromKnownPlace(0);
  } catch (...) {
    throw;
  }
}

// Thrown in a thread of its own and raised again in the caller's, as a worker's failed
// preparation is raised in the thread that created it.
[[gnu::noipa]] void raiseFromAnotherThread() {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      raiseFromKnownPlace(0);
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  std::rethrow_exception(failure);
}

}  // namespace reportertest

class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  void versionOfThisProgram() {
    // This test program carries the same version record as qxtest, stamped from the project
    // version.
    QCOMPARE(QString::fromStdString(qxversion::GetAppVersionStr()),
             QStringLiteral(" - Version " QX_PROJECT_VERSION));
  }

  void filesWithoutAVersionRecord_data() {
    QTest::addColumn<QString>("content");  // empty: the file does not exist
    QTest::addColumn<int>("code");
    QTest::newRow("missing file") << QString() << ENOENT;
    QTest::newRow("not a program") << QStringLiteral("just text") << ENODATA;
    QTest::newRow("empty file") << QStringLiteral("\x01") << ENODATA;
  }
  void filesWithoutAVersionRecord() {
    QFETCH(QString, content);
    QFETCH(int, code);
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("prog")).toStdString();
    if (!content.isEmpty()) std::ofstream(path) << content.toStdString();
    qxversion::setVersionFileForTesting(path);
    try {
      qxversion::GetAppVersionStr();
      qxversion::setVersionFileForTesting({});
      QFAIL("no exception");
    } catch (const std::system_error& e) {
      qxversion::setVersionFileForTesting({});
      QCOMPARE(e.code().value(), code);
    }
  }

  void programWithoutARecord() {
    // A real ELF program built without the record: the shell itself.
    try {
      qxversion::readFileVersion("/bin/sh");
      QFAIL("no exception");
    } catch (const std::system_error& e) {
      QCOMPARE(e.code().value(), ENODATA);
    }
  }

  // The trace is the stack of the throw, not of the reporter that caught it: it names the
  // function that threw, whichever thread or library the throw happened in.
  void escapingExceptionsAreReportedAndTheLoopGoesOn_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("innermost");  // the trace's first frame; empty: any
    const QString thrower = QStringLiteral("#0 reportertest::raiseFromKnownPlace(int)");
    QTest::newRow("standard exception") << 0 << "std::runtime_error: boom" << thrower;
    QTest::newRow("system error") << 1 << "std::system_error: Broken pipe" << thrower;
    QTest::newRow("not an exception class") << 2 << "int" << thrower;
    QTest::newRow("thrown inside the C++ library")
        << 3 << "std::out_of_range: vector::_M_range_check" << QString();
    QTest::newRow("thrown in another thread, raised here")
        << 4 << "std::runtime_error: boom" << thrower;
  }
  void escapingExceptionsAreReportedAndTheLoopGoesOn() {
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, innermost);
    QList<qxapp::ExceptionReport> reports;
    const auto previous =
        qxapp::setReportHandler([&](const qxapp::ExceptionReport& r) { reports << r; });

    QPushButton failing(QStringLiteral("fail"));
    int clicks = 0;
    QObject::connect(&failing, &QPushButton::clicked, [&] {
      ++clicks;
      if (kind == 4) reportertest::raiseFromAnotherThread();
      reportertest::raiseFromKnownPlace(kind);
    });
    failing.show();
    QTest::mouseClick(&failing, Qt::LeftButton);
    QTest::mouseClick(&failing, Qt::LeftButton);  // the window still handles input
    qxapp::setReportHandler(previous);

    QCOMPARE(clicks, 2);
    QCOMPARE(reports.size(), 2);
    QVERIFY2(reports[0].text.startsWith(text), qPrintable(reports[0].text));
    const QString& trace = reports[1].trace;
    QVERIFY2(trace.startsWith(innermost), qPrintable(trace));
    QVERIFY2(trace.contains(QStringLiteral("reportertest::raiseFromKnownPlace(int)")),
             qPrintable(trace));
  }

  void reportDialogSavesTheWholeReport() {
    qxapp::ReportDialog dialog(
        {QStringLiteral("std::runtime_error: boom"), QStringLiteral("frame a\nframe b\n")});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.txt"));
    QVERIFY(dialog.saveTo(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(file.readAll());
    QVERIFY(saved.contains(QStringLiteral("boom")));
    QVERIFY(saved.contains(QStringLiteral("frame b")));
    QVERIFY(!dialog.saveTo(dir.filePath(QStringLiteral("no/such/dir/report.txt"))));
  }

  void fatalSignalWritesACrashReport_data() {
    QTest::addColumn<int>("sig");
    QTest::newRow("segmentation fault") << int{SIGSEGV};
    QTest::newRow("abort") << int{SIGABRT};
  }
  void fatalSignalWritesACrashReport() {
    QFETCH(int, sig);
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("crash.txt")).toStdString();
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      qxapp::installCrashHandler(path);
      ::raise(sig);
      _exit(0);  // not reached: the signal ends the child
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));  // the program still ends by its signal
    QCOMPARE(WTERMSIG(status), sig);
    std::ifstream in(path);
    const std::string report((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    QVERIFY2(report.find("signal " + std::to_string(sig) + "\n") != std::string::npos,
             report.c_str());
    QVERIFY(report.find("stack:\n") != std::string::npos);
  }

  void uncaughtExceptionWritesWhereItWasThrown() {
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("crash.txt")).toStdString();
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      qxapp::installCrashHandler(path);
      // Nothing may catch it (the test runner would): std::terminate, then SIGABRT.
      []() noexcept { reportertest::rethrowElsewhere(); }();
      _exit(0);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGABRT);
    std::ifstream in(path);
    const std::string report((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    QVERIFY2(report.find("signal " + std::to_string(SIGABRT) + "\n") != std::string::npos,
             report.c_str());
    QVERIFY2(report.find("exception: std::runtime_error: boom\n"
                         "thrown at:\n"
                         "#0 reportertest::raiseFromKnownPlace(int)") != std::string::npos,
             report.c_str());
  }
};

int main(int argc, char** argv) {
  qxapp::ReportingApplication app(argc, argv);
  ShellTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "shell_test.moc"
