// The main window against a real qxdb on loopback, driven the way an operator drives it: mouse
// clicks on the controls (delivered through the window system, so popups, focus and grabs act as
// they do on screen), typing into the boxes, the alias list's own popup, and key presses or
// clicks that answer the real modal message boxes. No test calls a handler, slot or setter of
// the window; each asserts what the operator sees: enabled states, texts, pages, the score.
#define QTEST_QPA_MOUSE_HANDLING
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QCompleter>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QWindow>
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QHorizontalStackedBarSeries>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/MainU.h"
#include "app/chart/chart_view.h"
#include "app/reporter/exception_reporter.h"
#include "app/tests/qtest_shard.h"
#include "app/tests/window_input.h"
#include "app/time_page.h"
#include "app/widgets/circular_progress.h"
#include "app/widgets/ipv4_edit.h"
#include "app/widgets/number_edits.h"
#include "app/window_port_adapter.h"
#include "breakdown/classes.h"
#include "client/session.h"
#include "runstore/store.h"
#include "runstore/tests/run_builder.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/qxdb_server.h"
#include "tests/system/system_clients.h"
#include "version/version_record.h"

using namespace qxapp;
using namespace qxapptest;
using qxloadtest::Cursor;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The box texts as the operator reads them: the label shows the "\r\n" breaks as new lines.
QString onScreen(const QString& text) {
  return QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}
QString onScreen(const char* text) {
  return onScreen(QString::fromLatin1(text));
}

const char* const kLocalWarning = qxloadtest::boxes::kLocalServerWarning.text;
const char* const kConnectFailed = qxloadtest::boxes::kConnectFailed.text;
const char* const kAliasFailed = qxloadtest::boxes::kAliasFailed.text;
const char* const kAbortQuestion = "Are you sure you want to abort the tests ?";
const char* const kErrorsQuestion =
    "Errors occured, check logs for more info.\r\nDo you want to attempt to draw the graphs ?";

QString runConfirmation(int minutes) {
  return onScreen(
      QStringLiteral(
          "Tests will take approximatly %1 minutes, during which time the Quillon server will be "
          "fully stressed and unusable.\r\nDo you wish to continue ?")
          .arg(minutes));
}

// The spin box's own text field.
QLineEdit* spinText(TForm23& form) {
  return form.AdvSpinEdit1->findChild<QLineEdit*>();
}

// Collects what reaches the exception reporter; a test expects none unless it says so.
class Reports {
 public:
  Reports() {
    previous_ = setReportHandler([this](const ExceptionReport& r) { texts << r.text; });
  }
  ~Reports() { setReportHandler(std::move(previous_)); }
  QStringList texts;

 private:
  ReportHandler previous_;
};

// ---- The server, seen from outside the window
// ----------------------------------------------------

// The table names of the alias Bench, read over a session of our own.
std::set<std::string> tablesOf(const qxtestsupport::QxdbServer& server) {
  qxsystest::ClientChain chain(server.port(), server.adminPassword());
  std::set<std::string> names;
  for (const auto& row : chain.run("SELECT TABLE_NAME FROM #TABLES").rows)
    if (!row.empty()) names.insert(std::get<std::string>(row[0].storage()));
  return names;
}

// A TCP listener on 127.0.0.2 that accepts one connection, says nothing, and hangs up after
// `holdMs`: a server that keeps a client waiting.
class SilentServer {
 public:
  explicit SilentServer(int holdMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000002);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("silent server: cannot listen on 127.0.0.2");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, holdMs] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      const int conn = ::accept(fd_, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      hungUpAt_.store(SteadyClock::now().time_since_epoch().count());
      if (conn >= 0) ::close(conn);
    });
  }
  ~SilentServer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  SteadyClock::time_point hungUpAt() const {
    return SteadyClock::time_point(SteadyClock::duration(hungUpAt_.load()));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<SteadyClock::rep> hungUpAt_{0};
  std::thread thread_;
};

// Saves a picture of the window into the folder QXAPP_SCREENSHOT_DIR names, if it is set.
void saveShot(QWidget& window, const QString& name) {
  const QString dir = qEnvironmentVariable("QXAPP_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QCoreApplication::processEvents();
  window.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// What the operator sees of the run controls at one moment.
struct RunControls {
  bool taken = false;
  int page = -1;
  bool connect = false, alias = false, count = false, run = false, abort = false, progress = false;
  Cursor cursor = Cursor::kDefault;

  static RunControls of(TForm23& f) {
    return {true,
            f.cxPageControl1->currentIndex(),
            f.Button1->isEnabled(),
            f.ComboBox1->isEnabled(),
            f.AdvSpinEdit1->isEnabled(),
            f.Test1->isEnabled(),
            f.BtnAbort->isEnabled(),
            f.Progress->isVisible(),
            screenCursor()};
  }
};

// The end of every run: Scores page, nothing to press but the pages, normal cursor.
void verifyTestEnded(TForm23& f) {
  const RunControls c = RunControls::of(f);
  QCOMPARE(c.page, 0);
  QVERIFY(!c.connect);
  QVERIFY(!c.alias);
  QVERIFY(!c.count);
  QVERIFY(!c.run);
  QVERIFY(!c.abort);
  QVERIFY(!c.progress);
  QCOMPARE(c.cursor, Cursor::kDefault);
  // The score is shown whole, clear of the spinner's place and of its caption.
  const QRect score = f.lblscore->geometry();
  QVERIFY2(!score.intersects(f.Progress->geometry()) && !score.intersects(f.Label9->geometry()),
           qPrintable(f.lblscore->text()));
  QVERIFY(score.width() >= f.lblscore->fontMetrics().horizontalAdvance(f.lblscore->text()));
}

// Ends the test program with a failure when the window's thread does not come back from a step
// within `bound`: a step that hangs is the fault such a test looks for, and must read as one
// rather than as ctest's time-out.
class HangWatch {
 public:
  HangWatch(const char* step, std::chrono::seconds bound)
      : thread_([this, step, bound] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, bound, [this] { return done_; })) {
            std::fprintf(stderr, "FAIL: the window's thread hangs in: %s\n", step);
            std::fflush(stderr);
            std::_Exit(1);
          }
        }) {}
  ~HangWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

// Reads the result registry whenever the window receives a close request, as any handler that
// shows what the run produced so far would.
class CloseReader : public QObject {
 public:
  explicit CloseReader(TForm23& form) : form_(form) { form.installEventFilter(this); }
  std::vector<qxloadtest::TClient> records;
  int reads = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &form_ && event->type() == QEvent::Close) {
      records = form_.driver().FClients().snapshot();
      ++reads;
    }
    return false;
  }

 private:
  TForm23& form_;
};

// The run store file QX_RUNS names for as long as it lives; the one before comes back after.
class TemporaryStore {
 public:
  TemporaryStore() : previous_(qgetenv("QX_RUNS")) {
    qputenv("QX_RUNS", QByteArray::fromStdString(file()));
  }
  ~TemporaryStore() { qputenv("QX_RUNS", previous_); }
  std::string file() const { return dir_.filePath(QStringLiteral("runs.sqlite")).toStdString(); }

 private:
  QTemporaryDir dir_;
  QByteArray previous_;
};

const QStringList kScriptNames{"Processor Test", "Disk Write", "Disk cache", "Locking"};

QStringList classNames() {
  QStringList out;
  for (std::size_t i = 0; i < qxbreakdown::kClassCount; ++i)
    out << QString::fromLatin1(qxbreakdown::className(static_cast<qxbreakdown::TimeClass>(i)));
  return out;
}

// The classes qxdb's accounts can report: no LWLock, no IPC/Timeout.
const QStringList kQxdbClasses{"CPU", "I/O", "Lock", "Client", "Other"};

// One level's bars as the "Time" page draws them: script -> class -> share in per cent.
using LevelBars = std::map<QString, std::map<QString, double>>;

// The Time page's bars of the level shown, with the checks every level must pass: one
// horizontal stacked bar per script, read from the top in the order the scripts ran, a bar set
// per class of `classes` (those the server can report) in the legend's order and colour, the
// legend naming no other class, the shares of a bar adding up to 100 %.
LevelBars barsShown(TForm23& form, const QStringList& classes) {
  LevelBars out;
  QChart* chart = form.cxTabSheet4->chartView()->chart();
  const auto series = chart->series();
  if (series.size() != 1) {
    qWarning("the Time page shows %d series", static_cast<int>(series.size()));
    return out;
  }
  auto* bars = qobject_cast<QHorizontalStackedBarSeries*>(series.front());
  auto* axis = qobject_cast<QBarCategoryAxis*>(chart->axes(Qt::Vertical).value(0));
  if (!bars || !axis) return out;
  QStringList fromTop = axis->categories();
  std::reverse(fromTop.begin(), fromTop.end());
  if (fromTop != kScriptNames || axis->labelsTruncated()) {
    qWarning("scripts: %s%s", qPrintable(fromTop.join('|')),
             axis->labelsTruncated() ? " (cut short)" : "");
    return out;
  }
  for (const QString& name : classNames()) {
    const auto* legend = form.findChild<QLabel*>(QStringLiteral("TimeLegend ") + name);
    const auto* swatch = form.findChild<QLabel*>(QStringLiteral("TimeSwatch ") + name);
    if (!legend || !swatch || legend->isVisible() != classes.contains(name) ||
        swatch->isVisible() != classes.contains(name)) {
      qWarning("the legend %s %s", legend && legend->isVisible() ? "lists" : "leaves out",
               qPrintable(name));
      return out;
    }
  }
  const auto sets = bars->barSets();
  if (sets.size() != classes.size()) return out;
  for (int k = 0; k < sets.size(); ++k) {
    QBarSet* set = sets[k];
    const auto* swatch = form.findChild<QLabel*>(QStringLiteral("TimeSwatch ") + classes[k]);
    const auto* legend = form.findChild<QLabel*>(QStringLiteral("TimeLegend ") + classes[k]);
    if (set->label() != classes[k] || !swatch || !legend || !legend->isVisible() ||
        legend->text() != classes[k] ||
        swatch->pixmap().toImage().pixelColor(5, 5) != set->color()) {
      qWarning("class %s: bar set or legend entry does not match", qPrintable(classes[k]));
      return {};
    }
    for (int bar = 0; bar < set->count(); ++bar)
      out[axis->categories().value(bar)][classes[k]] = set->at(bar);
  }
  for (const auto& [script, shares] : out) {
    double sum = 0;
    for (const auto& [name, share] : shares) sum += share;
    if (std::abs(sum - 100) > 0.5) {
      qWarning("%s: the shares add up to %f %%", qPrintable(script), sum);
      return {};
    }
  }
  return out;
}

// The Logs page as the run wrote it. Its last line says where the run was kept, as qxbench says
// it ("Kept as run ID in FILE"): that line is checked and left out.
QString runLogs(TForm23& form) {
  const QString logs = form.Memo1->toPlainText();
  const qsizetype cut = logs.lastIndexOf(QLatin1Char('\n'));
  const QString file = QString::fromStdString(qxruns::defaultStorePath().string());
  const QRegularExpression kept(
      QStringLiteral("^Kept as run \\d+ in %1$").arg(QRegularExpression::escape(file)));
  if (cut < 0 || !kept.match(logs.mid(cut + 1)).hasMatch()) {
    qWarning("the Logs page ends with: %s", qPrintable(logs.mid(cut + 1)));
    return {};
  }
  return logs.left(cut);
}

// The colour of each class's bars on the Time page as shown.
std::map<QString, QColor> barColours(TForm23& form) {
  std::map<QString, QColor> out;
  for (QAbstractSeries* series : form.cxTabSheet4->chartView()->chart()->series())
    if (auto* bars = qobject_cast<QHorizontalStackedBarSeries*>(series))
      for (QBarSet* set : bars->barSets()) out[set->label()] = set->color();
  return out;
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<qxtestsupport::QxdbServer> server_;
  int beeps_ = 0;

  // A fresh window on screen, with the test server's password as the setting and its port typed
  // into the port box.
  std::unique_ptr<TForm23> newWindow(
      const qxtestsupport::QxdbServer& server,
      std::chrono::milliseconds startDelay = std::chrono::milliseconds(20)) {
    qputenv("QX_PASSWORD", QByteArray::fromStdString(server.adminPassword()));
    auto form = std::make_unique<TForm23>(nullptr, startDelay);
    form->show();
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get())) qWarning("window not active");
    typeInto(form->ServerPort, QString::number(server.port()));
    return form;
  }
  std::unique_ptr<TForm23> newWindow(
      std::chrono::milliseconds startDelay = std::chrono::milliseconds(20)) {
    return newWindow(*server_, startDelay);
  }

  // Connect (Yes to the local-address warning) and pick "Bench" in the list: Alias prepared.
  static void prepare(TForm23& form, BoxAnswerer& boxes) {
    boxes.answers.push_back(Answer::kYes);
    click(form.Button1);
    QVERIFY(!form.Button1->isEnabled());
    openList(form.ComboBox1);
    QVERIFY(clickListEntry(form.ComboBox1, 0));
    // The pick is handled once the list has closed; a failure would show its box instead.
    QTRY_VERIFY_WITH_TIMEOUT(form.Test1->isEnabled() || boxes.seen.size() > 1, 10000);
    QVERIFY2(form.Test1->isEnabled(), qPrintable(boxes.last()));
  }

  // Types N into the client-count box.
  static void typeClients(TForm23& form, int n) { typeInto(spinText(form), QString::number(n)); }

  // Runs `act` at every point where the run lets the window handle its events.
  static std::unique_ptr<QTimer> duringRun(TForm23& form, std::function<void()> act) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(0);
    QObject::connect(timer.get(), &QTimer::timeout, &form, std::move(act));
    timer->start();
    return timer;
  }

  // Opens the "Time" page by its tab and walks its levels with the list: for each, the bars of
  // the four scripts (barsShown) in the fixed colours, the same on every level and all
  // different, and under them one line per script, "<script> (<how>): <counters>", `how` being
  // "measured" or "<n> samples". Returns each level's bars.
  static std::map<int, LevelBars> readTimePage(TForm23& form, int levels, const QString& how,
                                               const QStringList& classes) {
    std::map<int, LevelBars> out;
    QTabBar* tabs = form.cxPageControl1->tabBar();
    click(tabs, tabs->tabRect(3).center());
    if (form.cxPageControl1->currentIndex() != 3 || !form.cxTabSheet4->isVisible()) {
      qWarning("the Time tab did not open its page");
      return out;
    }
    QComboBox* list = form.cxTabSheet4->levelBox();
    if (list->count() != levels || !list->isEnabled()) {
      qWarning("the level list holds %d levels", list->count());
      return out;
    }
    std::map<QString, QColor> colours;
    for (int row = 0; row < levels; ++row) {
      openList(list);
      if (!clickListEntry(list, row) ||
          list->currentText() != QStringLiteral("Level %1").arg(row + 1))
        return {};
      const LevelBars bars = barsShown(form, classes);
      if (bars.size() != static_cast<std::size_t>(kScriptNames.size())) return {};
      const std::map<QString, QColor> shown = barColours(form);
      if (colours.empty()) colours = shown;
      if (shown != colours) {
        qWarning("level %d: the classes changed colour", row + 1);
        return {};
      }
      const QStringList lines = form.cxTabSheet4->counterLines()->text().split(QLatin1Char('\n'));
      for (int k = 0; k < kScriptNames.size(); ++k) {
        const QRegularExpression line(QStringLiteral("^%1 \\(%2\\): \\S.*$")
                                          .arg(QRegularExpression::escape(kScriptNames[k]), how));
        if (!line.match(lines.value(k)).hasMatch()) {
          qWarning("level %d, line %d: %s", row + 1, k + 1, qPrintable(lines.value(k)));
          return {};
        }
      }
      out[row + 1] = bars;
    }
    std::set<QRgb> distinct;
    for (const auto& [name, colour] : colours) distinct.insert(colour.rgb());
    if (distinct.size() != static_cast<std::size_t>(classes.size())) {
      qWarning("%d distinct class colours", static_cast<int>(distinct.size()));
      return {};
    }
    return out;
  }

  // The figures on the Time page's bars (`bars`, the level shown): a segment wide enough has its
  // share's figure on it, every figure sits on its own segment (the bar under its middle has
  // the class's colour) and says its share; hovering a segment (the mouse moved over it, as a
  // person does) shows a tooltip with its share and the script's counters, `how` as the lines.
  static void verifyFiguresAndTooltip(TForm23& form, const LevelBars& bars, const QString& how) {
    QChartView* view = form.cxTabSheet4->chartView();
    QChart* chart = view->chart();
    std::map<QString, QGraphicsSimpleTextItem*> figures;
    for (QGraphicsItem* item : chart->scene()->items())
      if (auto* text = dynamic_cast<QGraphicsSimpleTextItem*>(item);
          text && !item->data(0).toString().isEmpty())
        figures[item->data(0).toString()] = text;
    const std::map<QString, QColor> colours = barColours(form);
    const double plotWidth = chart->plotArea().width();
    QVERIFY(plotWidth > 200);
    QString widest;
    double widestShare = 0;
    for (const auto& [script, shares] : bars) {
      for (const auto& [cls, share] : shares) {
        const QString key = script + QLatin1Char('|') + cls;
        const auto found = figures.find(key);
        if (share * plotWidth / 100 >= 40) QVERIFY2(found != figures.end(), qPrintable(key));
        if (share > widestShare) {
          widestShare = share;
          widest = key;
        }
        if (found == figures.end()) continue;
        QCOMPARE(found->second->text(), QStringLiteral("%1%").arg(std::lround(share)));
        const QPointF middle = found->second->sceneBoundingRect().center();
        bool onItsSegment = false;
        for (QGraphicsItem* under : chart->scene()->items(middle))
          if (auto* rect = dynamic_cast<QGraphicsRectItem*>(under))
            onItsSegment |= rect->brush().color() == colours.at(cls);
        QVERIFY2(onItsSegment, qPrintable(key));
      }
    }
    QVERIFY(!widest.isEmpty());
    const QPoint at = view->mapFromScene(figures.at(widest)->sceneBoundingRect().center());
    QTest::mouseMove(view->viewport(), at);
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
    const QStringList parts = widest.split(QLatin1Char('|'));
    const QRegularExpression tip(QStringLiteral("^%1: %2 %3 %\n%1 \\(%4\\): \\S.*$")
                                     .arg(QRegularExpression::escape(parts[0]),
                                          QRegularExpression::escape(parts[1]),
                                          QString::number(std::lround(widestShare)), how));
    QVERIFY2(tip.match(QToolTip::text()).hasMatch(), qPrintable(QToolTip::text()));
    saveShot(form, QStringLiteral("time-page-tooltip"));
  }

  // Picks "PostgreSQL", types the cluster's port and login, connects and picks `database`.
  static void prepareOnPostgreSQL(TForm23& form, const qxtestsupport::PgCluster& cluster,
                                  const QString& database, BoxAnswerer& boxes) {
    click(form.ServerTypeBox);
    QTRY_VERIFY(form.ServerTypeBox->view()->isVisible());
    QVERIFY(clickListEntry(form.ServerTypeBox,
                           form.ServerTypeBox->findText(QStringLiteral("PostgreSQL"))));
    QCOMPARE(form.ServerTypeBox->currentText(), QStringLiteral("PostgreSQL"));
    typeInto(form.ServerPort, QString::number(cluster.port()));
    typeInto(form.Username, QString::fromStdString(cluster.user()));
    typeInto(form.Password, QString::fromStdString(cluster.password()));
    click(form.Button1);
    QVERIFY2(!form.Button1->isEnabled(), qPrintable(boxes.texts().join('|')));
    const int row = form.ComboBox1->findText(database);
    QVERIFY(row >= 0);
    QVERIFY(form.ComboBox1->findText(QStringLiteral("template0")) < 0);
    openList(form.ComboBox1);
    QVERIFY(clickListEntry(form.ComboBox1, row));
    QTRY_VERIFY_WITH_TIMEOUT(form.Test1->isEnabled() || boxes.seen.size() > 1, 10000);
    QVERIFY2(form.Test1->isEnabled(), qPrintable(boxes.last()));
  }

  static QString frozenLine(int q, int r, int p) {
    return QString::fromStdString(qxloadtest::workerUid(q, r, p)) +
           QStringLiteral(" - Application will be frozen (Not Responding) during test");
  }

 private slots:
  void initTestCase() {
    server_ = std::make_unique<qxtestsupport::QxdbServer>();
    qxclient::setBeepHook([this] { ++beeps_; });
  }

  void cleanupTestCase() {
    qxclient::setBeepHook({});
    server_.reset();
  }

  void init() { beeps_ = 0; }

  void startUpState() {
    Reports reports;
    auto form = newWindow();
    QCOMPARE(form->windowTitle(), QStringLiteral("QX Server Test - Version 1.0.0.20"));
    const RunControls c = RunControls::of(*form);
    QVERIFY(c.connect);
    QVERIFY(!c.alias);
    QVERIFY(c.count);
    QVERIFY(!c.run);
    QVERIFY(!c.abort);
    QVERIFY(!c.progress);
    QCOMPARE(c.page, 0);
    QCOMPARE(c.cursor, Cursor::kDefault);
    QCOMPARE(form->ComboBox1->count(), 0);
    QCOMPARE(form->ComboBox1->lineEdit()->placeholderText(), QStringLiteral("Drop down to select"));
    QCOMPARE(spinText(*form)->text(), QStringLiteral("2"));
    QVERIFY(!form->Progress->isEnabled());
    QCOMPARE(form->cxPageControl1->tabPosition(), QTabWidget::South);
    const QStringList tabs{form->cxPageControl1->tabText(0), form->cxPageControl1->tabText(1),
                           form->cxPageControl1->tabText(2)};
    QCOMPARE(tabs, (QStringList{"Scores", "Logs", "Errors"}));
    // "Time" comes after them, empty until a run has ended.
    QCOMPARE(form->cxPageControl1->count(), 4);
    QCOMPARE(form->cxPageControl1->tabText(3), QStringLiteral("Time"));
    QCOMPARE(form->cxTabSheet4->levelBox()->count(), 0);
    QVERIFY(!form->cxTabSheet4->levelBox()->isEnabled());
    QVERIFY(form->cxTabSheet4->chartView()->chart()->series().isEmpty());
    for (QPlainTextEdit* memo : {form->MemoScores, form->Memo1, form->errormemo}) {
      QVERIFY(memo->isReadOnly());
      QVERIFY(memo->toPlainText().isEmpty());
      QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    }
    QCOMPARE(form->lblscore->text(), QStringLiteral("0"));
    QVERIFY(form->lblscore->font().bold());
    QCOMPARE(form->lblscore->font().pixelSize(), 32);
    QCOMPARE(form->font().pixelSize(), 11);
    QVERIFY(QStringList({"Tahoma", "DejaVu Sans"}).contains(QFontInfo(form->font()).family()));
    QCOMPARE(form->ServerIP->address(), QStringLiteral("127.0.0.1"));
    QCOMPARE(form->ServerName->text(), QStringLiteral("TellmarkQX"));
    QCOMPARE(form->ServerTypeBox->currentText(), QStringLiteral("qxdb"));
    QCOMPARE(form->ServerTypeBox->count(), 3);
    QCOMPARE(form->ServerTypeBox->itemText(1), QStringLiteral("PostgreSQL"));
    QCOMPARE(form->ServerTypeBox->itemText(2), QStringLiteral("MariaDB"));
    QCOMPARE(form->Username->text(), QStringLiteral("Administrator"));
    // The password comes from the setting and is shown masked.
    QCOMPARE(form->Password->text().toStdString(), server_->adminPassword());
    QCOMPARE(form->Password->echoMode(), QLineEdit::Password);
    QCOMPARE(form->Chart->pane(0).title(), QStringLiteral("Performance Scores"));
    QCOMPARE(form->Chart->pane(0).seriesCount(), 0);
    QCOMPARE(form->Chart->pane(0).rangeTo(), 20);
    QVERIFY(reports.texts.isEmpty());
  }

  void passwordWithoutSettingIsEmpty() {
    qunsetenv("QX_PASSWORD");
    TForm23 form;
    QVERIFY(form.Password->text().isEmpty());
  }

  void passwordBoxHasNoUndo() {
    auto form = newWindow();
    typeInto(form->Password, QStringLiteral("secret"));
    QTest::keySequence(form->Password, QKeySequence::Undo);
    QCOMPARE(form->Password->text(), QStringLiteral("secret"));
    QVERIFY(!form->Password->displayText().contains(QStringLiteral("secret")));
    // Its context menu (which offers Undo) does not open.
    QCOMPARE(form->Password->contextMenuPolicy(), Qt::NoContextMenu);
  }

  void missingVersionRecordGivesBareCaption() {
    Reports reports;
    qxversion::setVersionFileForTesting("/bin/sh");
    auto form = newWindow();
    qxversion::setVersionFileForTesting({});
    QCOMPARE(form->windowTitle(), QStringLiteral("QX Server Test"));
    QCOMPARE(reports.texts.size(), 1);
    // The window works all the same: a run can still be prepared.
    BoxAnswerer boxes;
    prepare(*form, boxes);
    closeByWindowSystem(*form);
  }

  void geometry_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("rect");
    QTest::newRow("ServerIP") << "ServerIP" << QRect(80, 8, 140, 21);
    QTest::newRow("ServerPort") << "ServerPort" << QRect(80, 35, 140, 21);
    QTest::newRow("ServerName") << "ServerName" << QRect(80, 62, 140, 21);
    QTest::newRow("ServerType") << "ServerType" << QRect(80, 88, 140, 21);
    QTest::newRow("Username") << "Username" << QRect(80, 114, 140, 21);
    QTest::newRow("Password") << "Password" << QRect(80, 141, 140, 21);
    QTest::newRow("Button1") << "Button1" << QRect(80, 168, 140, 25);
    QTest::newRow("Button2") << "Button2" << QRect(8, 168, 49, 25);
    QTest::newRow("ComboBox1") << "ComboBox1" << QRect(313, 9, 140, 21);
    QTest::newRow("AdvSpinEdit1") << "AdvSpinEdit1" << QRect(313, 36, 140, 21);
    QTest::newRow("Progress") << "Progress" << QRect(561, 8, 49, 49);
    QTest::newRow("Test1") << "Test1" << QRect(616, 8, 124, 49);
    QTest::newRow("BtnAbort") << "BtnAbort" << QRect(746, 10, 79, 49);
    QTest::newRow("cxPageControl1") << "cxPageControl1" << QRect(232, 63, 595, 136);
    QTest::newRow("Chart") << "Chart" << QRect(8, 216, 824, 409);
    QTest::newRow("CompareBox") << "CompareBox" << QRect(92, 194, 128, 21);
    QTest::newRow("TlsButton") << "TlsButton" << QRect(707, 199, 120, 17);
  }
  void geometry() {
    QFETCH(QString, control);
    QFETCH(QRect, rect);
    TForm23 form;
    QCOMPARE(form.size(), QSize(835, 633));
    auto* w = form.findChild<QWidget*>(control);
    QVERIFY(w);
    QCOMPARE(w->geometry(), rect);
  }

  void labelsEndBesideTheirBoxes_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("right");  // first pixel column after the label
    QTest::addColumn<int>("y");
    QTest::newRow("Label1") << "Label1"
                            << "Server IP" << 74 << 11;
    QTest::newRow("Label2") << "Label2"
                            << "Server Port" << 74 << 38;
    QTest::newRow("Label3") << "Label3"
                            << "Server Name" << 74 << 65;
    QTest::newRow("Server Type") << "LabelServerType"
                                 << "Server Type" << 74 << 91;
    QTest::newRow("Label4") << "Label4"
                            << "Username" << 74 << 117;
    QTest::newRow("Label5") << "Label5"
                            << "Password" << 74 << 144;
    QTest::newRow("Label6") << "Label6"
                            << "Selected Alias" << 307 << 13;
    QTest::newRow("Label7") << "Label7"
                            << "Max no Clients" << 307 << 39;
    QTest::newRow("Compare with") << "LabelCompare"
                                  << "Compare with" << 86 << 197;
  }
  void labelsEndBesideTheirBoxes() {
    QFETCH(QString, label);
    QFETCH(QString, text);
    QFETCH(int, right);
    QFETCH(int, y);
    TForm23 form;
    auto* l = form.findChild<QLabel*>(label);
    QVERIFY(l);
    QCOMPARE(l->text(), text);
    QCOMPARE(l->x() + l->width(), right);
    QCOMPARE(l->y(), y);
  }

  void resizingMovesOnlyTheChart() {
    auto form = newWindow();
    QList<QPair<QWidget*, QRect>> before;
    for (QWidget* w : form->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (w != form->Chart) before << qMakePair(w, w->geometry());
    // The window system resizes the window.
    form->windowHandle()->resize(1000, 800);
    QTRY_COMPARE(form->Chart->geometry(), QRect(8, 216, 1000 - 11, 800 - 224));
    for (const auto& [w, rect] : before) QCOMPARE(w->geometry(), rect);
    // The window system is told not to make it narrower than 851 - 16 pixels inside the frame.
    QCOMPARE(form->windowHandle()->minimumWidth(), 851 - 16);
  }

  void tabKeyWalksTheDesignedOrder() {
    // Connected and alias prepared, so that every control but Abort takes part; Tab from the
    // client-count box visits each once, in the designed order, and never the hidden button.
    BoxAnswerer boxes;
    auto form = newWindow();
    prepare(*form, boxes);
    click(spinText(*form));
    QStringList order;
    for (int i = 0; i < 40; ++i) {
      QWidget* w = QApplication::focusWidget();
      QVERIFY(w);
      while (w->parentWidget() && w->parentWidget() != form.get()) w = w->parentWidget();
      if (order.isEmpty() || order.back() != w->objectName()) order << w->objectName();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const QStringList cycle{"AdvSpinEdit1", "Test1",     "ServerName", "ServerType",
                            "CompareBox",   "TlsButton", "Password",   "Username",
                            "ServerPort",   "ServerIP",  "Chart",      "cxPageControl1"};
    QVERIFY2(order.mid(0, cycle.size()) == cycle, qPrintable(order.join(' ')));
    QVERIFY(!order.contains(QStringLiteral("Button2")));
    closeByWindowSystem(*form);
  }

  void hiddenDemoButtonCannotBeReached() {
    auto form = newWindow();
    QVERIFY(!form->Button2->isVisible());
    QCOMPARE(form->Button2->focusPolicy(), Qt::NoFocus);
    // A click where it would be lands on the window, not on the button: no demo appears.
    click(form.get(), QPoint(8 + 24, 168 + 12));
    QCOMPARE(form->Chart->pane(0).seriesCount(), 0);
  }

  void clientCountTypedThenRunPressed_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");  // after Run Test took the focus
    QTest::addColumn<int>("minutes");    // the estimate the confirmation names
    QTest::newRow("past 100") << "250"
                              << "100" << 20200;
    QTest::newRow("below 1") << "0"
                             << "1" << 4;
    QTest::newRow("empty") << ""
                           << "1" << 4;
    QTest::newRow("within the bounds") << "3"
                                       << "3" << 24;
  }
  void clientCountTypedThenRunPressed() {
    // The run is declined at the confirmation: the Logs page stays, everything else as it was.
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, minutes);
    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    prepare(*form, boxes);
    typeInto(spinText(*form), typed);
    boxes.answers.push_back(Answer::kNo);
    click(form->Test1);

    QCOMPARE(spinText(*form)->text(), shown);
    QCOMPARE(boxes.last(), runConfirmation(minutes));
    QCOMPARE(boxes.seen.back().icon, QMessageBox::Question);
    const RunControls c = RunControls::of(*form);
    QCOMPARE(c.page, 1);
    QVERIFY(c.run);
    QVERIFY(c.count);
    QVERIFY(!c.alias);
    QVERIFY(!c.abort);
    QVERIFY(!c.progress);
    QCOMPARE(c.cursor, Cursor::kDefault);
    QVERIFY(form->Memo1->toPlainText().isEmpty());
    QVERIFY(reports.texts.isEmpty());
    closeByWindowSystem(*form);
  }

  void connect_data() {
    QTest::addColumn<QString>("lastOctet");  // typed into the address box's last field
    QTest::addColumn<bool>("portEmpty");
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<bool>("answerYes");  // to the local-address warning
    QTest::addColumn<bool>("warned");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("beeps");
    QTest::newRow("local address, Yes") << "1" << false << true << true << true << true << 0;
    QTest::newRow("local address, No") << "1" << false << true << false << true << false << 0;
    QTest::newRow("wrong password") << "1" << false << false << true << true << false << 1;
    QTest::newRow("empty port") << "1" << true << true << true << true << false << 0;
    QTest::newRow("another address: no warning, nobody there")
        << "2" << false << true << true << false << false << 0;
  }
  void connect() {
    QFETCH(QString, lastOctet);
    QFETCH(bool, portEmpty);
    QFETCH(bool, rightPassword);
    QFETCH(bool, answerYes);
    QFETCH(bool, warned);
    QFETCH(bool, connected);
    QFETCH(int, beeps);
    Reports reports;
    BoxAnswerer boxes{answerYes ? Answer::kYes : Answer::kNo};
    auto form = newWindow();
    typeInto(form->ServerIP->field(3), lastOctet);
    if (portEmpty) typeInto(form->ServerPort, QString());
    if (!rightPassword) typeInto(form->Password, QStringLiteral("not-the-password"));
    RunControls whileWarned;
    boxes.onEachBox = [&] {
      if (!whileWarned.taken) whileWarned = RunControls::of(*form);
    };

    click(form->Button1);

    QStringList expected;
    if (warned) expected << onScreen(kLocalWarning);
    if (answerYes && !connected) expected << onScreen(kConnectFailed);
    QCOMPARE(boxes.texts(), expected);
    if (warned) {
      QCOMPARE(boxes.seen.front().icon, QMessageBox::Warning);
      QVERIFY(boxes.seen.front().yesNo);
      QCOMPARE(whileWarned.cursor, Cursor::kDefault);  // the hourglass comes after the answer
    }
    if (answerYes && !connected) {
      QCOMPARE(boxes.seen.back().icon, QMessageBox::Critical);
      QVERIFY(!boxes.seen.back().yesNo);
    }
    QCOMPARE(beeps_, beeps);
    QCOMPARE(form->Button1->isEnabled(), !connected);
    QCOMPARE(form->ComboBox1->isEnabled(), connected);
    QCOMPARE(screenCursor(), Cursor::kDefault);
    QVERIFY(!form->Test1->isEnabled());
    if (connected) {
      QCOMPARE(form->ComboBox1->count(), 1);
      QCOMPARE(form->ComboBox1->itemText(0), QStringLiteral("Bench"));
    } else {
      // The operator's values stay for the next attempt.
      QCOMPARE(form->ServerIP->address(), QStringLiteral("127.0.0.") + lastOctet);
      QCOMPARE(form->ServerPort->text(), portEmpty ? QString() : QString::number(server_->port()));
    }
    QVERIFY(reports.texts.isEmpty());
  }

  // Fills the TLS box the TLS button opens, as an operator does: picks the mode in its list,
  // types the CA file over what it holds, and presses Return (OK) or Escape (Cancel).
  static void setTls(TForm23& form, const QString& mode, const QString& caFile, bool ok = true) {
    bool filled = false;
    // Acts once the box is up (the click below returns when it has closed).
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      auto* modes = box ? box->findChild<QComboBox*>(QStringLiteral("TlsMode")) : nullptr;
      auto* ca = box ? box->findChild<QLineEdit*>(QStringLiteral("TlsCaFile")) : nullptr;
      if (!modes || !ca || !box->isVisible()) return;
      poll.stop();
      click(modes);
      QTRY_VERIFY(modes->view()->isVisible());
      int row = -1;
      for (int i = 0; i < modes->count(); ++i)
        if (modes->itemText(i).startsWith(mode + QLatin1Char(':'))) row = i;
      QVERIFY(row >= 0);
      QVERIFY(clickListEntry(modes, row));
      typeInto(ca, caFile);
      QTest::keyClick(ca, ok ? Qt::Key_Return : Qt::Key_Escape);
      filled = true;
    });
    poll.start();
    click(form.TlsButton);  // returns once the box has closed
    QVERIFY(filled);
    QVERIFY(!QApplication::activeModalWidget());
  }

  // The TLS box's settings reach the next Connect: qxdb offers no TLS, so a mode that insists on
  // it is refused with the fixed box, and so is a CA file that cannot be read; prefer connects.
  // Cancel keeps what was set.
  void tlsSettingsReachTheNextConnect() {
    Reports reports;
    BoxAnswerer boxes{Answer::kYes, Answer::kYes, Answer::kYes};
    auto form = newWindow();
    QCOMPARE(form->TlsButton->text(), QStringLiteral("TLS: prefer"));

    setTls(*form, QStringLiteral("verify-full"), QString());
    QCOMPARE(form->TlsButton->text(), QStringLiteral("TLS: verify-full"));
    click(form->Button1);
    QVERIFY(form->Button1->isEnabled());
    QCOMPARE(boxes.last(), onScreen(kConnectFailed));

    setTls(*form, QStringLiteral("prefer"), QStringLiteral("/nonexistent/ca.pem"));
    QCOMPARE(form->TlsButton->text(), QStringLiteral("TLS: prefer"));
    click(form->Button1);
    QVERIFY(form->Button1->isEnabled());
    QCOMPARE(boxes.seen.size(), 4u);  // two warnings, two refusals
    QCOMPARE(boxes.last(), onScreen(kConnectFailed));

    setTls(*form, QStringLiteral("require"), QString(), false);  // cancelled
    QCOMPARE(form->TlsButton->text(), QStringLiteral("TLS: prefer"));
    setTls(*form, QStringLiteral("disable"), QString());
    QCOMPARE(form->TlsButton->text(), QStringLiteral("TLS: disable"));
    click(form->Button1);
    QVERIFY2(!form->Button1->isEnabled(), qPrintable(boxes.texts().join('|')));
    QCOMPARE(form->ComboBox1->count(), 1);
    QVERIFY(reports.texts.isEmpty());
    closeByWindowSystem(*form);
  }

  void connectAgainAfterAFailure() {
    BoxAnswerer boxes{Answer::kYes, Answer::kYes};
    auto form = newWindow();
    typeInto(form->Password, QStringLiteral("not-the-password"));
    click(form->Button1);
    QVERIFY(form->Button1->isEnabled());
    QCOMPARE(boxes.last(), onScreen(kConnectFailed));
    typeInto(form->Password, QString::fromStdString(server_->adminPassword()));
    QCOMPARE(form->Password->text().toStdString(), server_->adminPassword());
    click(form->Button1);
    QVERIFY2(!form->Button1->isEnabled(), qPrintable(boxes.texts().join('|')));
    QVERIFY(form->ComboBox1->isEnabled());
    QCOMPARE(form->ComboBox1->count(), 1);
  }

  void connectToAServerWithoutAliases() {
    qxtestsupport::QxdbOptions opts;
    opts.aliases.clear();
    qxtestsupport::QxdbServer empty(opts);
    BoxAnswerer boxes{Answer::kYes};
    auto form = newWindow(empty);
    click(form->Button1);
    QCOMPARE(boxes.texts(), QStringList{onScreen(kLocalWarning)});
    QVERIFY(form->ComboBox1->isEnabled());
    QCOMPARE(form->ComboBox1->count(), 0);
    QVERIFY(!form->Button1->isEnabled());
    // Opening the empty list closes it at once with nothing to pick: the alias step fails.
    openList(form->ComboBox1);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.last(), onScreen(kAliasFailed), 10000);
    QVERIFY(!form->ComboBox1->isEnabled());
    QVERIFY(!form->Test1->isEnabled());
    closeByWindowSystem(*form);
  }

  void aliasStep_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("prepared");
    QTest::newRow("clicked in the list") << "mouse" << true;
    QTest::newRow("arrow key and Return") << "keys" << true;
    QTest::newRow("typed in the list and Return") << "typed" << true;
    QTest::newRow("list closed with Escape") << "escape" << false;
    QTest::newRow("list closed by a click outside it") << "outside" << false;
  }
  void aliasStep() {
    QFETCH(QString, how);
    QFETCH(bool, prepared);
    Reports reports;
    BoxAnswerer boxes{Answer::kYes};
    auto form = newWindow();
    click(form->Button1);
    QVERIFY(form->ComboBox1->isEnabled());
    QComboBox* box = form->ComboBox1;

    if (how == QLatin1String("mouse")) {
      openList(box);
      QTRY_VERIFY(box->view()->isVisible());
      QVERIFY(clickListEntry(box, 0));
    } else {
      if (how == QLatin1String("outside"))
        openList(box);
      else
        openListByKeyboard(box);
      QTRY_VERIFY(box->view()->isVisible());
      if (how == QLatin1String("keys")) {
        QTest::keyClick(box->view(), Qt::Key_Down);
        QTest::keyClick(box->view(), Qt::Key_Return);
      } else if (how == QLatin1String("typed")) {
        QTest::keyClicks(box->view(), QStringLiteral("Be"));
        QTest::keyClick(box->view(), Qt::Key_Return);
      } else if (how == QLatin1String("escape")) {
        QTest::keyClick(box->view(), Qt::Key_Escape);
      } else {
        QTest::qWait(QApplication::doubleClickInterval() + 50);  // not part of the opening click
        click(form.get(), QPoint(700, 400));
      }
    }
    QTRY_VERIFY_WITH_TIMEOUT(form->Test1->isEnabled() || boxes.seen.size() > 1, 10000);

    QVERIFY(!box->view()->isVisible());
    QVERIFY(!box->isEnabled());
    QCOMPARE(form->Test1->isEnabled(), prepared);
    if (prepared) {
      QCOMPARE(boxes.seen.size(), std::size_t{1});  // only the connect warning
      QCOMPARE(box->currentText(), QStringLiteral("Bench"));
      const auto tables = tablesOf(*server_);
      QCOMPARE(tables.count("SpeedTest"), std::size_t{1});
      QCOMPARE(tables.count("SpeedTestLocking"), std::size_t{1});
    } else {
      QCOMPARE(boxes.last(), onScreen(kAliasFailed));
      QCOMPARE(boxes.seen.back().icon, QMessageBox::Critical);
      QVERIFY(!boxes.seen.back().yesNo);
    }
    // The alias box never comes back, whatever the operator does with it.
    openList(box);
    QVERIFY(!box->view()->isVisible());
    QVERIFY(!box->isEnabled());
    closeByWindowSystem(*form);
    QVERIFY(reports.texts.isEmpty());
  }

  void networkWaitHandlesNoInput() {
    // Connect to a server that keeps the window waiting for 1.5 s: the wait runs the window's
    // net-idle hook (every second), which must not handle what the operator typed meanwhile.
    SilentServer silent(1500);
    BoxAnswerer boxes;
    auto form = newWindow();
    typeInto(form->ServerIP->field(3), QStringLiteral("2"));
    typeInto(form->ServerPort, QString::number(silent.port()));
    const QString name = form->ServerName->text();
    SteadyClock::time_point keyHandledAt{};
    struct KeyWatch : QObject {
      SteadyClock::time_point* at;
      explicit KeyWatch(SteadyClock::time_point* a) : at(a) {}
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) *at = SteadyClock::now();
        return false;
      }
    } watch(&keyHandledAt);
    form->ServerName->installEventFilter(&watch);
    // A key press that arrives from the window system while the window waits.
    QCoreApplication::postEvent(form->ServerName,
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));

    click(form->Button1);

    QCOMPARE(boxes.texts(), QStringList{onScreen(kConnectFailed)});
    QTRY_VERIFY(keyHandledAt != SteadyClock::time_point{});
    QVERIFY2(keyHandledAt >= silent.hungUpAt(), "a key press was handled during the network wait");
    QCOMPARE(form->ServerName->text(), name + QStringLiteral("x"));  // handled afterwards
  }

  void closing_data() {
    QTest::addColumn<int>(
        "stage");  // 0 before Connect, 1 connected, 2 alias prepared, 3 alias failed
    QTest::newRow("before Connect") << 0;
    QTest::newRow("after Connect, no alias") << 1;
    QTest::newRow("alias prepared") << 2;
    QTest::newRow("alias failed") << 3;
  }
  void closing() {
    // Closing is never refused and asks nothing; it leaves no fixed table behind.
    QFETCH(int, stage);
    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    if (stage == 2) {
      prepare(*form, boxes);
    } else if (stage >= 1) {
      boxes.answers.push_back(Answer::kYes);
      click(form->Button1);
      QVERIFY(!form->Button1->isEnabled());
      if (stage == 3) {
        openList(form->ComboBox1);
        QTRY_VERIFY(form->ComboBox1->view()->isVisible());
        QTest::keyClick(form->ComboBox1->view(), Qt::Key_Escape);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.last(), onScreen(kAliasFailed), 10000);
      }
    }
    const std::size_t boxesBefore = boxes.seen.size();
    closeByWindowSystem(*form);
    QVERIFY(!form->isVisible());
    QCOMPARE(boxes.seen.size(), boxesBefore);
    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    const auto tables = tablesOf(*server_);
    QCOMPARE(tables.count("SpeedTest"), std::size_t{0});
    QCOMPARE(tables.count("SpeedTestLocking"), std::size_t{0});
    form.reset();
  }

  void closingAfterTheServerWentAway() {
    // The server ends between Connect and the alias pick: the pick fails, closing swallows the
    // failed drop, asks nothing and reports nothing.
    qxtestsupport::QxdbServer own;
    Reports reports;
    BoxAnswerer boxes{Answer::kYes};
    auto form = newWindow(own);
    click(form->Button1);
    QVERIFY(form->ComboBox1->isEnabled());
    own.kill9();
    openList(form->ComboBox1);
    QVERIFY(clickListEntry(form->ComboBox1, 0));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.last(), onScreen(kAliasFailed), 10000);
    QVERIFY(!form->Test1->isEnabled());
    QVERIFY(!form->ComboBox1->isEnabled());
    const std::size_t boxesBefore = boxes.seen.size();
    closeByWindowSystem(*form);
    QVERIFY(!form->isVisible());
    form.reset();
    QCOMPARE(boxes.seen.size(), boxesBefore);
    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
  }

  void wholeRun_data() {
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("minutes");  // the estimate the confirmation names
    QTest::newRow("one client") << 1 << 4;
    QTest::newRow("two clients") << 2 << 12;
  }
  void wholeRun() {
    QFETCH(int, clients);
    QFETCH(int, minutes);
    const QString shot = QStringLiteral("run%1-").arg(clients);
    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    saveShot(*form, shot + QStringLiteral("1-start"));
    prepare(*form, boxes);
    saveShot(*form, shot + QStringLiteral("2-prepared"));
    typeClients(*form, clients);
    boxes.answers.push_back(Answer::kYes);
    RunControls during;
    TForm23* f = form.get();
    bool shotTaken = false;
    auto watch = duringRun(*form, [&] {
      if (!during.taken && f->Progress->isVisible()) during = RunControls::of(*f);
      if (!shotTaken &&
          f->Memo1->toPlainText().contains(QStringLiteral("Total Clients=%1").arg(clients))) {
        shotTaken = true;
        saveShot(*f, shot + QStringLiteral("3-running"));
      }
    });

    click(form->Test1);
    watch->stop();
    saveShot(*form, shot + QStringLiteral("4-end"));

    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    QVERIFY2(form->errormemo->toPlainText().isEmpty(), qPrintable(form->errormemo->toPlainText()));
    QCOMPARE(boxes.texts().back(), runConfirmation(minutes));
    // While it ran: Logs selected, Abort the only run control, SQL-wait cursor.
    QVERIFY(during.taken);
    QCOMPARE(during.page, 1);
    QVERIFY(!during.run);
    QVERIFY(during.abort);
    QVERIFY(!during.alias);
    QVERIFY(!during.count);
    QCOMPARE(during.cursor, Cursor::kSqlWait);
    verifyTestEnded(*form);
    QCOMPARE(form->Progress->maximum(),
             minutes);  // one step per script and client, like the estimate
    bool scoreIsNumber = false;
    form->lblscore->text().toInt(&scoreIsNumber);
    QVERIFY(scoreIsNumber);
    const QColor scoreColour = form->lblscore->palette().color(QPalette::WindowText);
    QVERIFY(scoreColour == QColor(255, 0, 0) || scoreColour == QColor(0, 255, 0));
    const QStringList scores = form->MemoScores->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(scores.size(), clients);
    const QString logs = runLogs(*form);
    for (int q = 1; q <= clients; ++q) {
      QVERIFY(scores[q - 1].startsWith(QStringLiteral("Clients: %1. Score : ").arg(q)));
      QVERIFY(logs.contains(QStringLiteral("%1 Clients - Completed").arg(q)));
      QVERIFY(logs.contains(QStringLiteral("Total Clients: %1, Duration: ").arg(q)));
    }
    QVERIFY(logs.endsWith(QStringLiteral("secs")));  // the durations close the page
    // The chart: four bar series, one bar per level.
    const qxchart::Pane& pane = form->Chart->pane(0);
    QCOMPARE(pane.seriesCount(), 4);
    QCOMPARE(pane.series(0).legendText(), QStringLiteral("Processor Test"));
    QCOMPARE(pane.series(0).points().size(), std::size_t(clients + 1));
    QCOMPARE(pane.rangeFrom(), 1);
    QCOMPARE(pane.rangeTo(), clients);
    // Another run needs another start: nothing can be pressed again.
    click(form->Test1);
    QCOMPARE(boxes.seen.size(), std::size_t{2});
    // The pages stay readable.
    click(form->cxPageControl1->tabBar(), form->cxPageControl1->tabBar()->tabRect(2).center());
    QCOMPARE(form->cxPageControl1->currentIndex(), 2);
    closeByWindowSystem(*form);
  }

  // Run to N = 2 against qxdb, then the "Time" page by its tab: for each level picked in its
  // list, one bar per script split into the classes as qxdb measured them, in the legend's fixed
  // colours, and the lines of the level's counters; the kept run carries the same breakdown.
  void timePageAfterARun() {
    TemporaryStore store;
    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    prepare(*form, boxes);
    typeClients(*form, 2);
    boxes.answers.push_back(Answer::kYes);
    click(form->Test1);

    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    QVERIFY2(form->errormemo->toPlainText().isEmpty(), qPrintable(form->errormemo->toPlainText()));
    verifyTestEnded(*form);
    const std::map<int, LevelBars> levels =
        readTimePage(*form, 2, QStringLiteral("measured"), kQxdbClasses);
    QCOMPARE(levels.size(), std::size_t{2});
    verifyFiguresAndTooltip(*form, levels.at(2), QStringLiteral("measured"));
    saveShot(*form, QStringLiteral("time-page"));
    // Only the bars' own page changed: the other pages and the chart are the run's as always.
    QCOMPARE(form->MemoScores->toPlainText().split(QLatin1Char('\n')).size(), 2);
    QCOMPARE(form->Chart->pane(0).seriesCount(), 4);

    const auto runs = qxruns::RunStore(store.file()).list();
    QCOMPARE(runs.size(), std::size_t{1});
    const auto kept = qxruns::RunStore(store.file()).load(runs.front().id);
    QVERIFY(kept);
    QCOMPARE(kept->breakdown.size(), std::size_t{8});  // four scripts at each of two levels
    for (std::size_t i = 0; i < kept->breakdown.size(); ++i) {
      const qxruns::TimeBreakdown& b = kept->breakdown[i];
      QCOMPARE(b.clients, static_cast<int>(i / 4 + 1));
      QCOMPARE(b.test, static_cast<int>(i % 4 + 1));
      const QString name = QString::fromStdString(b.name);
      QCOMPARE(name, kScriptNames[static_cast<int>(i % 4)]);
      QVERIFY(b.measured);
      QVERIFY(!b.counters.empty());
      // The page drew what the run keeps; a class it leaves out has no time.
      for (const auto& [cls, share] : b.shares) {
        const auto& drawn = levels.at(b.clients).at(name);
        const auto found = drawn.find(QString::fromStdString(cls));
        QVERIFY(std::abs((found == drawn.end() ? 0.0 : found->second) - share) < 1e-9);
      }
    }
    closeByWindowSystem(*form);
  }

  // "Compare with" by input: the list holds "(none)" and the kept runs of the server type, newest
  // first; a kept run chosen before the run is drawn beside it (lighter, hatched, named
  // "<script> (baseline)") and each score line names its score and the change; "(none)" leaves
  // the chart and the lines as they always were. Either way the run is kept as it ends, no
  // question asked; a store that is not a database gives one box naming the file and why.
  void compareWithAKeptRun_data() {
    QTest::addColumn<int>("row");       // picked in the list: 0 "(none)", 1 the kept qxdb run
    QTest::addColumn<bool>("corrupt");  // the store file is not a database
    QTest::newRow("a kept run") << 1 << false;
    QTest::newRow("(none)") << 0 << false;
    QTest::newRow("a store that is not a database") << 0 << true;
  }
  void compareWithAKeptRun() {
    QFETCH(int, row);
    QFETCH(bool, corrupt);
    QTemporaryDir dir;
    const std::string storeFile = dir.filePath(QStringLiteral("runs.sqlite")).toStdString();
    const QByteArray previous = qgetenv("QX_RUNS");
    qputenv("QX_RUNS", QByteArray::fromStdString(storeFile));
    std::int64_t keptId = 0;
    if (corrupt) {
      std::ofstream(storeFile) << std::string(2048, 'x');
    } else {
      qxruns::RunStore store(storeFile);
      qxruns::Run kept = qxrunstest::makeRun({{1, {10, 24, 2, 1}}, {2, {20, 30, 4, 2}}});
      kept.scoreLabel = "5";
      keptId = store.save(kept);
      store.save(qxrunstest::makeRun({{1, {1, 1, 1, 1}}}, "PostgreSQL"));  // another type
    }

    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    QCOMPARE(form->LabelCompare->text(), QStringLiteral("Compare with"));
    QCOMPARE(form->CompareBox->count(), corrupt ? 1 : 2);
    QCOMPARE(form->CompareBox->itemText(0), QStringLiteral("(none)"));
    QCOMPARE(form->CompareBox->currentIndex(), 0);
    if (!corrupt) {
      QVERIFY(form->CompareBox->itemText(1).startsWith(QStringLiteral("#%1 ").arg(keptId)));
    }
    openList(form->CompareBox);
    // The list opens wide enough for its entries; the box shows the chosen one whole in its
    // tooltip.
    for (int i = 0; i < form->CompareBox->count(); ++i)
      QVERIFY(form->CompareBox->view()->width() >=
              form->CompareBox->fontMetrics().horizontalAdvance(form->CompareBox->itemText(i)));
    QVERIFY(clickListEntry(form->CompareBox, row));
    QCOMPARE(form->CompareBox->currentIndex(), row);
    QCOMPARE(form->CompareBox->toolTip(), form->CompareBox->itemText(row));
    prepare(*form, boxes);
    typeClients(*form, 1);
    boxes.answers.push_back(Answer::kYes);
    click(form->Test1);
    if (row == 1) saveShot(*form, QStringLiteral("compare-with-baseline"));
    qputenv("QX_RUNS", previous);

    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    verifyTestEnded(*form);
    QVERIFY(form->CompareBox->isEnabled());  // a kept run may be chosen after the run too
    const qxchart::Pane& pane = form->Chart->pane(0);
    const QStringList scores = form->MemoScores->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(scores.size(), 1);
    const QStringList names{"Processor Test", "Disk Write", "Disk cache", "Locking"};
    if (row == 1) {
      QCOMPARE(pane.seriesCount(), 8);
      QVERIFY(form->Chart->chart()->plotArea().right() <
              form->Chart->chart()->legend()->geometry().left());
      for (int k = 0; k < 4; ++k) {
        QCOMPARE(pane.series(k).legendText(), names[k]);
        QVERIFY(!pane.series(k).hatched());
        const qxchart::Series& b = pane.series(4 + k);
        QCOMPARE(b.legendText(), names[k] + QStringLiteral(" (baseline)"));
        QVERIFY(b.hatched());
        QCOMPARE(b.points().size(), std::size_t{2});  // level 1: the one both runs have
        QVERIFY(b.color().lightness() > pane.series(k).color().lightness());
      }
      QCOMPARE(pane.series(4).points()[1].value, 10.0);
      QVERIFY2(QRegularExpression(
                   QStringLiteral(R"(^Clients: 1\. Score : \d+ \(baseline 5, [+-]\d+\.\d %\)$)"))
                   .match(scores[0])
                   .hasMatch(),
               qPrintable(scores[0]));
    } else {
      QCOMPARE(pane.seriesCount(), 4);
      for (int k = 0; k < 4; ++k) QVERIFY(!pane.series(k).hatched());
      QVERIFY2(QRegularExpression(QStringLiteral(R"(^Clients: 1\. Score : \d+$)"))
                   .match(scores[0])
                   .hasMatch(),
               qPrintable(scores[0]));
    }
    if (corrupt) {
      QCOMPARE(boxes.last(), QStringLiteral("The run was not kept in the run store.\n") +
                                 QString::fromStdString(storeFile) +
                                 QStringLiteral(": the file is corrupt or not a database "
                                                "(reading its schema)"));
      QCOMPARE(boxes.seen.back().icon, QMessageBox::Critical);
    } else {
      QCOMPARE(boxes.seen.size(), std::size_t{2});  // the local-address warning, the run's
      qxruns::RunStore store(storeFile);
      const auto runs = store.list();
      QCOMPARE(runs.size(), std::size_t{3});
      QCOMPARE(runs.front().clients, 1);
      QCOMPARE(runs.front().outcome, std::string("completed"));
      QCOMPARE(runs.front().scoreLabel, form->lblscore->text().toStdString());
      const auto mine = store.load(runs.front().id);
      QCOMPARE(mine->records.size(), std::size_t{4});
      QCOMPARE(mine->alias, std::string("Bench"));
      // The Logs page ends with where the run was kept; the list holds it now, the baseline
      // drawn still chosen.
      QCOMPARE(form->Memo1->toPlainText().split(QLatin1Char('\n')).last(),
               QStringLiteral("Kept as run %1 in %2")
                   .arg(runs.front().id)
                   .arg(QString::fromStdString(storeFile)));
      QCOMPARE(form->CompareBox->count(), 3);
      QCOMPARE(form->CompareBox->currentData().toLongLong(), row == 1 ? keptId : 0);
    }
    closeByWindowSystem(*form);
  }

  // "Compare with" after the run, by input on the list's own popup: a kept run chosen then is
  // drawn beside the finished run at once, on the chart and on the score line; "(none)" takes it
  // away again; the Logs page stays as the run wrote it.
  void compareWithAfterTheRun() {
    TemporaryStore store;  // the window reads it after the run too
    const std::string storeFile = store.file();
    qxruns::Run older = qxrunstest::makeRun({{1, {10, 24, 2, 1}}});
    older.scoreLabel = "5";
    const std::int64_t olderId = qxruns::RunStore(storeFile).save(older);

    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    prepare(*form, boxes);
    typeClients(*form, 1);
    boxes.answers.push_back(Answer::kYes);
    click(form->Test1);
    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    verifyTestEnded(*form);
    const qxchart::Pane& pane = form->Chart->pane(0);
    QCOMPARE(pane.seriesCount(), 4);
    const QString scoreLine = form->MemoScores->toPlainText();
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^Clients: 1\. Score : \d+$)"))
                 .match(scoreLine)
                 .hasMatch(),
             qPrintable(scoreLine));
    const QString logs = form->Memo1->toPlainText();
    const QString score = form->lblscore->text();
    QVERIFY(form->CompareBox->isEnabled());

    const int olderRow = form->CompareBox->findData(QVariant::fromValue<qlonglong>(olderId));
    QVERIFY(olderRow > 0);
    openList(form->CompareBox);
    QVERIFY(clickListEntry(form->CompareBox, olderRow));
    QTRY_COMPARE(pane.seriesCount(), 8);
    QCOMPARE(pane.series(4).legendText(), QStringLiteral("Processor Test (baseline)"));
    QVERIFY(pane.series(4).hatched());
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^%1 \(baseline \d+, [+-]\d+\.\d %\)$)")
                                    .arg(QRegularExpression::escape(scoreLine)))
                 .match(form->MemoScores->toPlainText())
                 .hasMatch(),
             qPrintable(form->MemoScores->toPlainText()));
    QVERIFY(form->Chart->chart()->plotArea().right() <
            form->Chart->chart()->legend()->geometry().left());
    saveShot(*form, QStringLiteral("compare-with-after-the-run"));

    openList(form->CompareBox);
    QVERIFY(clickListEntry(form->CompareBox, 0));
    QCOMPARE(form->CompareBox->currentText(), QStringLiteral("(none)"));
    QTRY_COMPARE(pane.seriesCount(), 4);
    QCOMPARE(form->MemoScores->toPlainText(), scoreLine);
    QCOMPARE(form->Memo1->toPlainText(), logs);
    QCOMPARE(form->lblscore->text(), score);
    QVERIFY(boxes.seen.size() <= 2);  // no box beyond the local-address warning and the run's
    closeByWindowSystem(*form);
  }

  // "Save Report..." by input: disabled until a run has ended, then between "Compare with" (enabled
  // after the run) and the TLS button in the tab order. A click opens the file dialog with a name
  // of the kept run's id; Escape saves nothing; a name typed and Save writes the run's page with
  // the run "Compare with" shows at that moment as its baseline: none first, then the kept run
  // chosen after the run, with its bars and the verdict.
  void saveReportOfTheShownRun() {
    TemporaryStore store;
    QTemporaryDir dir;
    qxruns::Run kept = qxrunstest::makeRun({{1, {10, 24, 2, 1}}});
    kept.scoreLabel = "5";
    const std::int64_t keptId = qxruns::RunStore(store.file()).save(kept);

    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    QVERIFY(!form->SaveReport->isEnabled());
    QCOMPARE(form->SaveReport->text(), QStringLiteral("Save Report..."));
    prepare(*form, boxes);
    typeClients(*form, 1);
    boxes.answers.push_back(Answer::kYes);
    click(form->Test1);
    verifyTestEnded(*form);
    QVERIFY(form->SaveReport->isEnabled());
    QVERIFY(form->SaveReport->isVisible());
    saveShot(*form, QStringLiteral("save-report"));

    // Backwards from the password box: the TLS button, Save Report, then Compare with.
    click(form->Password);
    QTest::keyClick(form->Password, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), form->TlsButton);
    QTest::keyClick(form->TlsButton, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), form->SaveReport);
    QTest::keyClick(form->SaveReport, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), form->CompareBox);

    QString suggested;
    // Answers the file dialog while it is up, as BoxAnswerer answers boxes: Escape for an empty
    // name, else the name typed over the suggestion and the Save button clicked. The path
    // completer's list may come up over the dialog after the typing (Escape closes it, and a
    // click while it is up only closes it): the answer goes on, tick by tick, until the dialog
    // has gone.
    auto answerDialog = [&](const QString& name) {
      auto* timer = new QTimer(form.get());
      timer->setInterval(5);
      auto typed = std::make_shared<bool>(false);
      QObject::connect(timer, &QTimer::timeout, [timer, typed, &suggested, name] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) {
          if (*typed) {
            timer->stop();
            timer->deleteLater();
          }
          return;
        }
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!*typed) {
          *typed = true;
          suggested = edit->text();
          if (name.isEmpty()) {
            QTest::keyClick(edit, Qt::Key_Escape);
          } else {
            QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(edit, name);
          }
        } else if (edit->completer() && edit->completer()->popup()->isVisible()) {
          QTest::keyClick(edit->completer()->popup(), Qt::Key_Escape);  // closes the list only
        } else {
          click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save));
        }
      });
      timer->start();
    };
    answerDialog(QString());
    click(form->SaveReport);
    const QString thisRun = QStringLiteral("qxtest-run-%1.html").arg(keptId + 1);
    QCOMPARE(suggested, thisRun);
    QVERIFY(QDir(dir.path()).isEmpty());

    auto savedPage = [&](const QString& name) {
      const QString page = dir.filePath(name);
      answerDialog(page);
      click(form->SaveReport);
      QFile file(page);
      return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const QString alone = savedPage(QStringLiteral("alone.html"));
    QVERIFY(alone.contains(QStringLiteral("<h1>QX Server Test: run %1</h1>").arg(keptId + 1)));
    QVERIFY(alone.contains(QLatin1String("<svg id=\"chart\"")));
    QVERIFY(alone.contains(QStringLiteral(">%1</span>").arg(form->lblscore->text())));
    QVERIFY(!alone.contains(QLatin1String("(baseline)")));
    QVERIFY(!alone.contains(QLatin1String("<table id=\"comparison\">")));

    // The kept run chosen now, after the run, is the saved page's baseline.
    const int keptRow = form->CompareBox->findData(QVariant::fromValue<qlonglong>(keptId));
    QVERIFY(keptRow > 0);
    openList(form->CompareBox);
    QVERIFY(clickListEntry(form->CompareBox, keptRow));
    const QString beside = savedPage(QStringLiteral("beside.html"));
    for (const char* part : {"<svg id=\"chart\"", "Processor Test (baseline)",
                             "<table id=\"comparison\">", "(exit status "}) {
      QVERIFY2(beside.contains(QLatin1String(part)), part);
    }
    QVERIFY(beside.contains(QStringLiteral("run %1 (").arg(keptId)));
    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    closeByWindowSystem(*form);
  }

  void abortMidRun_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("Yes: the run stops") << true;
    QTest::newRow("No: the run goes on") << false;
  }
  void abortMidRun() {
    // Abort is pressed once the first worker of level 2 is planned; the question comes before
    // the next one.
    QFETCH(bool, confirm);
    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    prepare(*form, boxes);
    typeClients(*form, 2);
    boxes.answers = {Answer::kYes, confirm ? Answer::kYes : Answer::kNo};
    TForm23* f = form.get();
    bool pressed = false;
    auto watch = duringRun(*form, [&] {
      if (!pressed && f->Memo1->toPlainText().endsWith(frozenLine(2, 1, 1))) {
        pressed = true;
        click(f->BtnAbort);
      }
    });
    click(form->Test1);
    watch->stop();

    QVERIFY(pressed);
    QCOMPARE(boxes.texts().count(onScreen(kAbortQuestion)), 1);
    QCOMPARE(boxes.seen[2].icon, QMessageBox::Question);
    const QString logs = runLogs(*form);
    if (confirm) {
      QVERIFY(logs.endsWith(QStringLiteral("User Aborted")));
      QVERIFY(!logs.contains(frozenLine(2, 1, 2)));
      QVERIFY(!logs.contains(QStringLiteral("Duration:")));
      QCOMPARE(form->MemoScores->toPlainText(),
               QStringLiteral("Clients: 1. Score : ") + form->lblscore->text());
      QCOMPARE(form->driver().pausedWorkerCount(), std::size_t{1});  // planned, never released
    } else {
      QVERIFY(!logs.contains(QStringLiteral("User Aborted")));
      QVERIFY(logs.contains(QStringLiteral("Total Clients: 2, Duration: ")));
      QCOMPARE(form->MemoScores->toPlainText().split('\n').size(), 2);
    }
    verifyTestEnded(*form);
    QVERIFY(reports.texts.isEmpty());
    // Closing ends the window (and any worker the abort left paused).
    closeByWindowSystem(*form);
    QVERIFY(!form->isVisible());
    form.reset();
  }

  void workerErrorStopsTheRun_data() {
    QTest::addColumn<bool>("draw");  // the answer to drawing the graphs after the errors
    QTest::newRow("draw the graphs") << true;
    QTest::newRow("do not draw") << false;
  }
  void workerErrorStopsTheRun() {
    // Just before the third script's worker is planned, someone else drops the table it reads:
    // that worker fails, the run stops after the script, lists the error and asks about the
    // graphs.
    QFETCH(bool, draw);
    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    prepare(*form, boxes);
    typeClients(*form, 2);
    boxes.answers = {Answer::kYes, draw ? Answer::kYes : Answer::kNo};
    const std::string uid = qxloadtest::workerUid(1, 3, 1);
    TForm23* f = form.get();
    bool struck = false;
    auto watch = duringRun(*form, [&] {
      if (struck || !f->Memo1->toPlainText().endsWith(frozenLine(1, 3, 1))) return;
      struck = true;
      qxsystest::ClientChain(server_->port(), server_->adminPassword())
          .database.deleteTable("speedtest1_1");
    });
    click(form->Test1);
    watch->stop();
    saveShot(*form, draw ? QStringLiteral("errors-drawn") : QStringLiteral("errors-not-drawn"));

    QVERIFY(struck);
    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    QCOMPARE(boxes.last(), onScreen(kErrorsQuestion));
    QCOMPARE(boxes.seen.back().icon, QMessageBox::Critical);
    QVERIFY(boxes.seen.back().yesNo);
    // The failing worker is listed on the Errors page, the Logs page says where the run stopped.
    const QStringList errors = form->errormemo->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith(QString::fromStdString(uid) + QStringLiteral(": ")),
             qPrintable(errors[0]));
    QVERIFY(errors[0].size() > static_cast<int>(uid.size()) + 2);
    QVERIFY(form->Memo1->toPlainText().contains(QString::fromStdString(uid) +
                                                QStringLiteral(" - Error")));
    QVERIFY(!form->Memo1->toPlainText().contains(QStringLiteral("Total Clients=2")));
    // Drawn only when asked to: the three scripts that ran.
    QCOMPARE(form->Chart->pane(0).seriesCount(), draw ? 3 : 0);
    QCOMPARE(form->MemoScores->toPlainText().isEmpty(), !draw);
    verifyTestEnded(*form);
    // The Errors page can be read.
    click(form->cxPageControl1->tabBar(), form->cxPageControl1->tabBar()->tabRect(2).center());
    QCOMPARE(form->cxPageControl1->currentIndex(), 2);
    // The window still closes and drops the fixed tables.
    closeByWindowSystem(*form);
    QVERIFY(!form->isVisible());
    form.reset();
    QVERIFY(reports.texts.isEmpty());
    const auto tables = tablesOf(*server_);
    QCOMPARE(tables.count("SpeedTest"), std::size_t{0});
    QCOMPARE(tables.count("SpeedTestLocking"), std::size_t{0});
  }

  void closedWhileTheErrorsAreListed() {
    // A worker fails; while the Errors page is being written (the window handles its events
    // after each line) the window system closes the window, and the close is handled by a reader
    // of the registry. The reader gets the run's records, the window closes and the run ends as
    // a close during a run does: no box after the close, both fixed tables dropped.
    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    prepare(*form, boxes);
    typeClients(*form, 1);
    boxes.answers.push_back(Answer::kYes);
    const std::size_t boxesWithRun = boxes.seen.size() + 1;  // the run confirmation
    CloseReader reader(*form);
    TForm23* f = form.get();
    bool struck = false;
    bool closed = false;
    auto watch = duringRun(*form, [&] {
      if (!struck && f->Memo1->toPlainText().endsWith(frozenLine(1, 3, 1))) {
        struck = true;
        qxsystest::ClientChain(server_->port(), server_->adminPassword())
            .database.deleteTable("speedtest1_1");
      }
      if (!closed && !f->errormemo->toPlainText().isEmpty()) {
        closed = true;
        HangWatch hang("a close that reads the registry while the errors are listed",
                       std::chrono::seconds(30));
        closeByWindowSystem(*f);
      }
    });
    click(form->Test1);
    watch->stop();

    QVERIFY(struck);
    QVERIFY(closed);
    QCOMPARE(reader.reads, 1);
    QCOMPARE(reader.records.size(), std::size_t{3});
    QCOMPARE(QString::fromStdString(reader.records[2].Host),
             QString::fromStdString(qxloadtest::workerUid(1, 3, 1)));
    QVERIFY(!reader.records[2].Error.empty());
    QVERIFY(!form->isVisible());
    QCOMPARE(boxes.seen.size(), boxesWithRun);
    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    const auto tables = tablesOf(*server_);
    QCOMPARE(tables.count("SpeedTest"), std::size_t{0});
    QCOMPARE(tables.count("SpeedTestLocking"), std::size_t{0});
    form.reset();
  }

  void closeDuringARun() {
    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow();
    prepare(*form, boxes);
    typeClients(*form, 2);
    boxes.answers.push_back(Answer::kYes);
    const std::size_t boxesWithRun = boxes.seen.size() + 1;  // the run confirmation
    TForm23* f = form.get();
    bool closed = false;
    auto watch = duringRun(*form, [&] {
      if (!closed && f->Progress->isVisible()) {
        closed = true;
        closeByWindowSystem(*f);
      }
    });
    click(form->Test1);
    watch->stop();

    QVERIFY(closed);
    QVERIFY(!form->isVisible());
    // No box after the close, nothing reported, the run ended before level 2 and both tables
    // are gone.
    QCOMPARE(boxes.seen.size(), boxesWithRun);
    QVERIFY(reports.texts.isEmpty());
    QVERIFY(!form->Memo1->toPlainText().contains(QStringLiteral("Total Clients=2")));
    const auto tables = tablesOf(*server_);
    QCOMPARE(tables.count("SpeedTest"), std::size_t{0});
    QCOMPARE(tables.count("SpeedTestLocking"), std::size_t{0});
    form.reset();
  }

  void runThatFailsIsReportedAndTheWindowGoesOn() {
    // A server of its own that vanishes after the alias step: the first worker cannot get a
    // session, the run leaves with that exception, the reporter shows it and the run's end
    // state is restored.
    qxtestsupport::QxdbServer doomed;
    Reports reports;
    BoxAnswerer boxes;
    auto form = newWindow(doomed);
    prepare(*form, boxes);
    typeClients(*form, 1);
    doomed.kill9();
    boxes.answers.push_back(Answer::kYes);
    click(form->Test1);

    QCOMPARE(reports.texts.size(), 1);
    verifyTestEnded(*form);
    // The window still handles its controls.
    click(form->cxPageControl1->tabBar(), form->cxPageControl1->tabBar()->tabRect(2).center());
    QCOMPARE(form->cxPageControl1->currentIndex(), 2);
    // No script ended: the Time page says so, with no level to pick.
    click(form->cxPageControl1->tabBar(), form->cxPageControl1->tabBar()->tabRect(3).center());
    QCOMPARE(form->cxPageControl1->currentIndex(), 3);
    QCOMPARE(form->cxTabSheet4->counterLines()->text(),
             QStringLiteral("No script of the run ended: there is no breakdown."));
    QVERIFY(!form->cxTabSheet4->levelBox()->isEnabled());
    closeByWindowSystem(*form);
    QVERIFY(!form->isVisible());
  }

  void wholeRunAgainstPostgreSQL() {
    // The operator picks "PostgreSQL" as the server kind, logs in with the cluster's role and
    // runs one client on a database of it: the same window, pages and score as against qxdb.
    qxtestsupport::PgCluster cluster;
    cluster.createDatabase("bench");
    Reports reports;
    BoxAnswerer boxes{Answer::kYes};
    auto form = newWindow();
    prepareOnPostgreSQL(*form, cluster, QStringLiteral("bench"), boxes);
    if (QTest::currentTestFailed()) return;
    typeClients(*form, 1);
    boxes.answers.push_back(Answer::kYes);
    click(form->Test1);

    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    QVERIFY2(form->errormemo->toPlainText().isEmpty(), qPrintable(form->errormemo->toPlainText()));
    QCOMPARE(boxes.last(), runConfirmation(4));
    verifyTestEnded(*form);
    QVERIFY(form->MemoScores->toPlainText().startsWith(QStringLiteral("Clients: 1. Score : ")));
    QVERIFY(form->Memo1->toPlainText().contains(QStringLiteral("Total Clients: 1, Duration: ")));
    QCOMPARE(form->Chart->pane(0).seriesCount(), 4);
    // The Time page: the scripts' bars from the samples, with the server's counters under them.
    const std::map<int, LevelBars> levels =
        readTimePage(*form, 1, QStringLiteral("\\d+ samples"), classNames());
    QCOMPARE(levels.size(), std::size_t{1});
    verifyFiguresAndTooltip(*form, levels.at(1), QStringLiteral("\\d+ samples"));
    saveShot(*form, QStringLiteral("time-page-postgresql"));
    // Closing drops the fixed tables; the level's scratch tables went at the level's end.
    closeByWindowSystem(*form);
    form.reset();
    QCOMPARE(
        QString::fromStdString(
            cluster.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", "bench"))
            .trimmed(),
        QStringLiteral("0"));
  }

  void closedWhileTheLastCountersAreRead() {
    // PostgreSQL's counters of the last script are read about a second after the run's end.
    // Meanwhile the window handles its events; the window system closes it then. The run is
    // kept with its breakdown, no box appears, and the fixed tables are dropped.
    qxtestsupport::PgCluster cluster;
    cluster.createDatabase("bench");
    TemporaryStore store;
    Reports reports;
    BoxAnswerer boxes{Answer::kYes};
    auto form = newWindow();
    prepareOnPostgreSQL(*form, cluster, QStringLiteral("bench"), boxes);
    if (QTest::currentTestFailed()) return;
    typeClients(*form, 1);
    boxes.answers.push_back(Answer::kYes);
    const std::size_t boxesWithRun = boxes.seen.size() + 1;  // the run confirmation
    TForm23* f = form.get();
    bool running = false;
    bool closed = false;
    auto watch = duringRun(*form, [&] {
      running = running || f->Progress->isVisible();
      // The run's reset is done (indicator hidden, Abort off) and the run has not returned.
      if (running && !closed && !f->Progress->isVisible() && f->runInProgress()) {
        closed = true;
        closeByWindowSystem(*f);
      }
    });
    {
      HangWatch hang("a run closed while its last counters are read", std::chrono::seconds(120));
      click(form->Test1);
    }
    watch->stop();

    QVERIFY(closed);
    QVERIFY(!form->isVisible());
    QCOMPARE(boxes.seen.size(), boxesWithRun);
    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    const auto runs = qxruns::RunStore(store.file()).list();
    QCOMPARE(runs.size(), std::size_t{1});
    const auto kept = qxruns::RunStore(store.file()).load(runs.front().id);
    QCOMPARE(kept->outcome, std::string("completed"));
    QCOMPARE(kept->breakdown.size(), std::size_t{4});
    for (const qxruns::TimeBreakdown& b : kept->breakdown) {
      QVERIFY(b.samples > 0);
      QVERIFY(!b.counters.empty());
    }
    form.reset();
    QCOMPARE(
        QString::fromStdString(
            cluster.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", "bench"))
            .trimmed(),
        QStringLiteral("0"));
  }
};

int main(int argc, char** argv) {
  ReportingApplication app(argc, argv);
  WindowTest test;
  return qxapptest::execShard(&test, argc, argv);
}
#include "window_test.moc"
