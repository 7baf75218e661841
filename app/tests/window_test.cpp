// The main window against a real qxdb on loopback: start-up state and caption, layout, Connect
// (local-address warning, refused login, a server without aliases), the alias step, a whole run
// at one client, declining and aborting a run, and closing in every state. Every message box is
// answered by the test through the window's message-box function.
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtTest>
#include <deque>
#include <memory>
#include <set>

#include "app/MainU.h"
#include "app/chart/chart_view.h"
#include "app/message_boxes.h"
#include "app/reporter/exception_reporter.h"
#include "app/version/version_record.h"
#include "app/widgets/circular_progress.h"
#include "app/widgets/ipv4_edit.h"
#include "app/widgets/number_edits.h"
#include "app/window_port_adapter.h"
#include "client/database.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/transport.h"
#include "server/components.h"
#include "tests/support/qxdb_server.h"

using namespace qxapp;
using qxengine::Cursor;

namespace {

constexpr const char* kRunConfirmation1 =
    "Tests will take approximatly 4 minutes, during which time the Quillon server will be fully stressed and "
    "unusable.\r\nDo you wish to continue ?";
constexpr const char* kAbortQuestion = "Are you sure you want to abort the tests ?";

struct ShownBox {
  BoxType type;
  BoxButtons buttons;
  QString text;
};

// Answers the window's message boxes from a script and records every box shown. A box
// without a scripted answer gets No (or OK) and is still recorded.
class BoxAnswers {
 public:
  BoxAnswers() {
    previous_ = setMessageBoxFunction([this](QWidget*, BoxType type, BoxButtons buttons, const QString& text) {
      shown.push_back({type, buttons, text});
      if (buttons == BoxButtons::kOk) return BoxAnswer::kOk;
      if (answers.empty()) return BoxAnswer::kNo;
      const BoxAnswer a = answers.front();
      answers.pop_front();
      return a;
    });
  }
  ~BoxAnswers() { setMessageBoxFunction(std::move(previous_)); }
  QStringList texts() const {
    QStringList out;
    for (const ShownBox& b : shown) out << b.text;
    return out;
  }

  std::deque<BoxAnswer> answers;
  std::vector<ShownBox> shown;

 private:
  MessageBoxFunction previous_;
};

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

// The table names of an alias, read over a session of our own.
std::set<std::string> tablesOf(const qxtestsupport::QxdbServer& server, const std::string& alias) {
  qxclient::Transport transport;
  transport.setServerName("check@127.0.0.1");
  transport.setPort(server.port());
  qxclient::RemoteServerEngine engine;
  engine.setTransport(&transport);
  qxclient::Session session;
  session.setServerEngine(&engine);
  session.setUserName("Administrator");
  session.setPassword(server.adminPassword());
  session.setActive(true);
  qxclient::Database db;
  db.setSession(&session);
  db.setAliasName(alias);
  qxclient::Query q;
  q.setDatabase(&db);
  q.setSql("SELECT TABLE_NAME FROM #TABLES");
  q.open();
  std::set<std::string> names;
  for (const auto& row : q.resultSet().rows)
    if (!row.empty()) names.insert(std::get<std::string>(row[0].storage()));
  q.close();
  db.setActive(false);
  session.setActive(false);
  return names;
}

// Saves a picture of the window into the folder QXAPP_SCREENSHOT_DIR names, if it is set: a
// run under a real display can then be looked at stage by stage.
void saveShot(QWidget& window, const QString& name) {
  const QString dir = qEnvironmentVariable("QXAPP_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QCoreApplication::processEvents();
  window.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<qxtestsupport::QxdbServer> server_;
  int beeps_ = 0;

  // A fresh window pointed at the test server, with the server's password as the setting.
  std::unique_ptr<TForm23> newWindow(std::uint16_t port, std::chrono::milliseconds startDelay = std::chrono::milliseconds(20)) {
    qputenv("QX_PASSWORD", QByteArray::fromStdString(server_->adminPassword()));
    auto form = std::make_unique<TForm23>(nullptr, startDelay);
    form->ServerPort->setText(QString::number(port));
    form->show();
    return form;
  }

  // Connect (warning answered Yes) and choose the first alias: the Alias prepared state.
  static void prepare(TForm23& form, BoxAnswers& boxes) {
    boxes.answers.push_back(BoxAnswer::kYes);
    form.Button1->click();
    QVERIFY(!form.Button1->isEnabled());
    form.ComboBox1->setCurrentIndex(0);
    form.ComboBox1->showPopup();
    form.ComboBox1->hidePopup();
    QVERIFY(form.Test1->isEnabled());
  }

  struct Snapshot {
    bool taken = false;
    int page = -1;
    bool runEnabled = true, abortEnabled = false, aliasEnabled = true, countEnabled = true;
    Cursor cursor = Cursor::kDefault;
  };

  // Watches a run through the window's own event processing points: records the first state in
  // which the progress indicator is visible, and runs `act` at each point.
  static QTimer* watchRun(TForm23& form, Snapshot& snap, std::function<void()> act = {}) {
    auto* timer = new QTimer(&form);
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, &form, [&form, &snap, act] {
      if (!snap.taken && form.Progress->isVisible()) {
        snap = {true,
                form.cxPageControl1->currentIndex(),
                form.Test1->isEnabled(),
                form.BtnAbort->isEnabled(),
                form.ComboBox1->isEnabled(),
                form.AdvSpinEdit1->isEnabled(),
                screenCursor()};
      }
      if (act) act();
    });
    timer->start();
    return timer;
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
    auto form = newWindow(server_->port());
    QCOMPARE(form->windowTitle(), QStringLiteral("QX Server Test - Version 1.0.0.20"));
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(!form->ComboBox1->isEnabled());
    QCOMPARE(form->ComboBox1->count(), 0);
    QCOMPARE(form->ComboBox1->lineEdit()->placeholderText(), QStringLiteral("Drop down to select"));
    QVERIFY(form->AdvSpinEdit1->isEnabled());
    QCOMPARE(form->AdvSpinEdit1->value(), 2);
    QCOMPARE(form->AdvSpinEdit1->minimum(), 1);
    QCOMPARE(form->AdvSpinEdit1->maximum(), 100);
    QVERIFY(!form->Test1->isEnabled());
    QVERIFY(!form->BtnAbort->isEnabled());
    QVERIFY(!form->Progress->isVisible());
    QVERIFY(!form->Progress->isEnabled());
    QCOMPARE(form->Progress->maximum(), 3);
    QCOMPARE(form->cxPageControl1->currentIndex(), 0);
    QCOMPARE(form->cxPageControl1->tabPosition(), QTabWidget::South);
    const QStringList tabs{form->cxPageControl1->tabText(0), form->cxPageControl1->tabText(1),
                           form->cxPageControl1->tabText(2)};
    QCOMPARE(tabs, (QStringList{"Scores", "Logs", "Errors"}));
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
    QCOMPARE(form->Username->text(), QStringLiteral("Administrator"));
    // The password comes from the setting and is shown masked.
    QCOMPARE(form->Password->text().toStdString(), server_->adminPassword());
    QCOMPARE(form->Password->echoMode(), QLineEdit::Password);
    QVERIFY(form->FAlias().empty());
    QCOMPARE(screenCursor(), Cursor::kDefault);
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
    TForm23 form;
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Password->setFocus();
    form.Password->clear();
    QTest::keyClicks(form.Password, QStringLiteral("secret"));
    QTest::keySequence(form.Password, QKeySequence::Undo);
    QCOMPARE(form.Password->text(), QStringLiteral("secret"));
    QCOMPARE(form.Password->displayText(), QString(6, form.Password->displayText().at(0)));
    QVERIFY(!form.Password->displayText().contains(QStringLiteral("secret")));
  }

  void missingVersionRecordGivesBareCaption() {
    Reports reports;
    setVersionFileForTesting("/bin/sh");
    TForm23 form;
    setVersionFileForTesting({});
    QCOMPARE(form.windowTitle(), QStringLiteral("QX Server Test"));
    QCOMPARE(reports.texts.size(), 1);
    // The window works all the same: a run can still be prepared.
    BoxAnswers boxes;
    form.ServerPort->setText(QString::number(server_->port()));
    form.Password->setText(QString::fromStdString(server_->adminPassword()));
    prepare(form, boxes);
    form.close();
  }

  void geometry_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("rect");
    QTest::newRow("ServerIP") << "ServerIP" << QRect(80, 8, 140, 21);
    QTest::newRow("ServerPort") << "ServerPort" << QRect(80, 35, 140, 21);
    QTest::newRow("ServerName") << "ServerName" << QRect(80, 62, 140, 21);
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
    QTest::newRow("Label1") << "Label1" << "Server IP" << 74 << 11;
    QTest::newRow("Label2") << "Label2" << "Server Port" << 74 << 38;
    QTest::newRow("Label3") << "Label3" << "Server Name" << 74 << 65;
    QTest::newRow("Label4") << "Label4" << "Username" << 74 << 117;
    QTest::newRow("Label5") << "Label5" << "Password" << 74 << 144;
    QTest::newRow("Label6") << "Label6" << "Selected Alias" << 307 << 13;
    QTest::newRow("Label7") << "Label7" << "Max no Clients" << 307 << 39;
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
    TForm23 form;
    form.show();
    QList<QPair<QWidget*, QRect>> before;
    for (QWidget* w : form.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (w != form.Chart) before << qMakePair(w, w->geometry());
    form.resize(1000, 800);
    QCOMPARE(form.Chart->geometry(), QRect(8, 216, 1000 - 11, 800 - 224));
    for (const auto& [w, rect] : before) QCOMPARE(w->geometry(), rect);
    form.resize(400, 300);  // narrower than the minimum
    QCOMPARE(form.width(), 851 - 16);
  }

  void tabOrderAsDesigned() {
    TForm23 form;
    // Enable everything so every control is in the chain, then walk it.
    for (QWidget* w : std::initializer_list<QWidget*>{form.BtnAbort, form.Test1, form.ComboBox1}) w->setEnabled(true);
    QStringList order;
    QWidget* w = form.BtnAbort;
    for (int guard = 0; guard < 200; ++guard) {
      QWidget* top = w;
      while (top->parentWidget() && top->parentWidget() != &form) top = top->parentWidget();
      if (top->parentWidget() == &form && (order.isEmpty() || order.back() != top->objectName()) &&
          (w->focusPolicy() & Qt::TabFocus))
        order << top->objectName();
      w = w->nextInFocusChain();
      if (w == form.BtnAbort) break;
    }
    order.removeDuplicates();
    QCOMPARE(order, (QStringList{"BtnAbort", "AdvSpinEdit1", "Test1", "ComboBox1", "ServerName", "Button1",
                                  "Password", "Username", "ServerPort", "ServerIP", "Chart", "cxPageControl1"}));
    QVERIFY(!form.Button2->isVisible());
    QCOMPARE(form.Button2->focusPolicy(), Qt::NoFocus);
  }

  void spinBoxClampsBeforeRunTestActs() {
    auto form = newWindow(server_->port());
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    auto* edit = form->AdvSpinEdit1->findChild<QLineEdit*>();
    form->AdvSpinEdit1->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("250"));
    form->ServerName->setFocus();  // what pressing a button does first
    QCOMPARE(form->AdvSpinEdit1->value(), 100);
    QCOMPARE(edit->text(), QStringLiteral("100"));
  }

  void connect_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("portEmpty");
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<bool>("answerYes");  // to the local-address warning
    QTest::addColumn<bool>("warned");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("beeps");
    QTest::newRow("local address, No") << "127.0.0.1" << false << true << false << true << false << 0;
    QTest::newRow("local address, Yes") << "127.0.0.1" << false << true << true << true << true << 0;
    QTest::newRow("wrong password") << "127.0.0.1" << false << false << true << true << false << 1;
    QTest::newRow("empty port") << "127.0.0.1" << true << true << true << true << false << 0;
    QTest::newRow("other loopback address: no warning, nobody there") << "127.0.0.2" << false << true << true
                                                                      << false << false << 0;
  }
  void connect() {
    QFETCH(QString, address);
    QFETCH(bool, portEmpty);
    QFETCH(bool, rightPassword);
    QFETCH(bool, answerYes);
    QFETCH(bool, warned);
    QFETCH(bool, connected);
    QFETCH(int, beeps);
    Reports reports;
    BoxAnswers boxes;
    auto form = newWindow(server_->port());
    form->ServerIP->setAddress(address);
    if (portEmpty) form->ServerPort->clear();
    if (!rightPassword) form->Password->setText(QStringLiteral("not-the-password"));
    boxes.answers.push_back(answerYes ? BoxAnswer::kYes : BoxAnswer::kNo);

    form->Button1->click();

    QStringList expected;
    if (warned) expected << QString::fromLatin1(texts::kLocalServerWarning);
    if (answerYes && !connected) expected << QString::fromLatin1(texts::kConnectFailed);
    QCOMPARE(boxes.texts(), expected);
    if (warned) QCOMPARE(boxes.shown.front().type, BoxType::kWarning);
    if (answerYes && !connected) QCOMPARE(boxes.shown.back().type, BoxType::kError);
    QCOMPARE(beeps_, beeps);
    QCOMPARE(form->Button1->isEnabled(), !connected);
    QCOMPARE(form->ComboBox1->isEnabled(), connected);
    QCOMPARE(form->server().nxSession1().active(), connected);
    QCOMPARE(screenCursor(), Cursor::kDefault);
    QVERIFY(!form->Test1->isEnabled());
    if (connected) {
      QCOMPARE(form->ComboBox1->count(), 1);
      QCOMPARE(form->ComboBox1->itemText(0), QStringLiteral("Bench"));
      QVERIFY(form->server().nxSessionPool1().active());
    } else {
      // The operator's values stay for the next attempt.
      QCOMPARE(form->ServerIP->address(), address);
    }
    QVERIFY(reports.texts.isEmpty());
  }

  void connectAgainAfterAFailure() {
    BoxAnswers boxes;
    auto form = newWindow(server_->port());
    form->Password->setText(QStringLiteral("not-the-password"));
    boxes.answers = {BoxAnswer::kYes, BoxAnswer::kYes};
    form->Button1->click();
    QVERIFY(form->Button1->isEnabled());
    form->Password->setText(QString::fromStdString(server_->adminPassword()));
    form->Button1->click();
    QVERIFY(!form->Button1->isEnabled());
    QVERIFY(form->ComboBox1->isEnabled());
  }

  void connectToAServerWithoutAliases() {
    qxtestsupport::QxdbOptions opts;
    opts.aliases.clear();
    qxtestsupport::QxdbServer empty(opts);
    BoxAnswers boxes;
    boxes.answers.push_back(BoxAnswer::kYes);
    auto form = newWindow(empty.port());
    form->Password->setText(QString::fromStdString(empty.adminPassword()));
    form->Button1->click();
    QCOMPARE(boxes.texts(), QStringList{QString::fromLatin1(texts::kLocalServerWarning)});
    QVERIFY(form->ComboBox1->isEnabled());
    QCOMPARE(form->ComboBox1->count(), 0);
    QVERIFY(!form->Button1->isEnabled());
    // Closing the list with nothing to pick: the alias step fails.
    form->ComboBox1->showPopup();
    form->ComboBox1->hidePopup();
    QCOMPARE(boxes.texts().back(), QString::fromLatin1(texts::kAliasFailed));
    form->close();
  }

  void aliasStep_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("prepared");
    QTest::newRow("Bench chosen") << 0 << true;
    QTest::newRow("list closed without a choice") << -1 << false;
  }
  void aliasStep() {
    QFETCH(int, index);
    QFETCH(bool, prepared);
    Reports reports;
    BoxAnswers boxes;
    auto form = newWindow(server_->port());
    boxes.answers.push_back(BoxAnswer::kYes);
    form->Button1->click();
    QVERIFY(form->ComboBox1->isEnabled());
    form->ComboBox1->setCurrentIndex(index);
    form->ComboBox1->showPopup();
    form->ComboBox1->hidePopup();

    QVERIFY(!form->ComboBox1->isEnabled());
    QCOMPARE(form->Test1->isEnabled(), prepared);
    QCOMPARE(form->FAlias(), prepared ? std::string("Bench") : std::string());
    if (prepared) {
      QCOMPARE(boxes.shown.size(), std::size_t{1});
      const auto tables = tablesOf(*server_, "Bench");
      QVERIFY(tables.count("SpeedTest") == 1);
      QVERIFY(tables.count("SpeedTestLocking") == 1);
    } else {
      QCOMPARE(boxes.texts().back(), QString::fromLatin1(texts::kAliasFailed));
      QCOMPARE(boxes.shown.back().type, BoxType::kError);
    }
    // The alias box never comes back, whatever is done with it.
    form->ComboBox1->showPopup();
    form->ComboBox1->hidePopup();
    QVERIFY(!form->ComboBox1->isEnabled());
    form->close();
    QVERIFY(reports.texts.isEmpty());
  }

  void closing_data() {
    QTest::addColumn<int>("stage");  // 0 before Connect, 1 connected, 2 alias prepared
    QTest::newRow("before Connect") << 0;
    QTest::newRow("after Connect, no alias") << 1;
    QTest::newRow("alias prepared") << 2;
  }
  void closing() {
    QFETCH(int, stage);
    Reports reports;
    BoxAnswers boxes;
    auto form = newWindow(server_->port());
    if (stage >= 1) {
      boxes.answers.push_back(BoxAnswer::kYes);
      form->Button1->click();
      QVERIFY(!form->Button1->isEnabled());
    }
    if (stage == 2) {
      form->ComboBox1->setCurrentIndex(0);
      form->ComboBox1->showPopup();
    form->ComboBox1->hidePopup();
      QVERIFY(form->Test1->isEnabled());
    }
    const std::size_t boxesBefore = boxes.shown.size();
    QVERIFY(form->close());
    QVERIFY(!form->isVisible());
    QCOMPARE(boxes.shown.size(), boxesBefore);  // closing asks nothing
    QVERIFY(reports.texts.isEmpty());
    if (stage == 2) {
      const auto tables = tablesOf(*server_, "Bench");
      QCOMPARE(tables.count("SpeedTest"), std::size_t{0});
      QCOMPARE(tables.count("SpeedTestLocking"), std::size_t{0});
    }
    form.reset();
  }

  void closingAfterTheAliasStepFailed_data() {
    QTest::addColumn<bool>("serverGone");  // the server ends between Connect and the alias step
    QTest::newRow("list closed without a choice") << false;
    QTest::newRow("server gone before the alias step") << true;
  }
  void closingAfterTheAliasStepFailed() {
    QFETCH(bool, serverGone);
    qxtestsupport::QxdbServer own;  // a server of this case's own, which it may end
    Reports reports;
    BoxAnswers boxes;
    auto form = newWindow(own.port());
    form->Password->setText(QString::fromStdString(own.adminPassword()));
    boxes.answers.push_back(BoxAnswer::kYes);
    form->Button1->click();
    QVERIFY(form->ComboBox1->isEnabled());
    if (serverGone) own.kill9();
    form->ComboBox1->setCurrentIndex(serverGone ? 0 : -1);
    form->ComboBox1->showPopup();
    form->ComboBox1->hidePopup();
    QCOMPARE(boxes.texts().back(), QString::fromLatin1(texts::kAliasFailed));
    QVERIFY(!form->Test1->isEnabled());
    QVERIFY(!form->ComboBox1->isEnabled());
    QVERIFY(form->FAlias().empty());

    // Closing asks nothing, reports nothing and ends, whatever state the session is in.
    const std::size_t boxesBefore = boxes.shown.size();
    QVERIFY(form->close());
    QVERIFY(!form->isVisible());
    form.reset();
    QCOMPARE(boxes.shown.size(), boxesBefore);
    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
  }

  void declineTheRun() {
    BoxAnswers boxes;
    auto form = newWindow(server_->port());
    prepare(*form, boxes);
    form->AdvSpinEdit1->setValue(1);
    boxes.answers.push_back(BoxAnswer::kNo);
    form->Test1->click();
    QCOMPARE(boxes.texts().back(), QString::fromLatin1(kRunConfirmation1));
    QCOMPARE(form->cxPageControl1->currentIndex(), 1);  // Logs stays selected
    QVERIFY(form->Test1->isEnabled());
    QVERIFY(form->AdvSpinEdit1->isEnabled());
    QVERIFY(!form->BtnAbort->isEnabled());
    QVERIFY(!form->Progress->isVisible());
    QCOMPARE(screenCursor(), Cursor::kDefault);
    form->close();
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
    BoxAnswers boxes;
    auto form = newWindow(server_->port());
    saveShot(*form, shot + QStringLiteral("1-start"));
    boxes.answers.push_back(BoxAnswer::kYes);
    form->Button1->click();
    saveShot(*form, shot + QStringLiteral("2-connected"));
    form->ComboBox1->setCurrentIndex(0);
    form->ComboBox1->showPopup();
    form->ComboBox1->hidePopup();
    QVERIFY(form->Test1->isEnabled());
    form->AdvSpinEdit1->setValue(clients);
    boxes.answers.push_back(BoxAnswer::kYes);
    Snapshot during;
    bool shotTaken = false;
    TForm23* f = form.get();
    QTimer* watch = watchRun(*form, during, [f, &shotTaken, shot, clients] {
      if (!shotTaken && f->Progress->isVisible() &&
          f->Memo1->toPlainText().contains(QStringLiteral("Total Clients=%1").arg(clients))) {
        shotTaken = true;
        saveShot(*f, shot + QStringLiteral("3-running"));
      }
    });

    form->Test1->click();
    watch->stop();
    saveShot(*form, shot + QStringLiteral("4-end"));

    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    QVERIFY2(form->errormemo->toPlainText().isEmpty(), qPrintable(form->errormemo->toPlainText()));
    QCOMPARE(boxes.texts().back(),
             QString::fromLatin1(kRunConfirmation1)
                 .replace(QStringLiteral(" 4 "), QStringLiteral(" %1 ").arg(minutes)));
    // While it ran: Logs selected, Abort the only run control, SQL-wait cursor.
    QVERIFY(during.taken);
    QCOMPARE(during.page, 1);
    QVERIFY(!during.runEnabled);
    QVERIFY(during.abortEnabled);
    QVERIFY(!during.aliasEnabled);
    QVERIFY(!during.countEnabled);
    QCOMPARE(during.cursor, Cursor::kSqlWait);
    // Test ended: final state.
    QCOMPARE(form->cxPageControl1->currentIndex(), 0);
    QVERIFY(!form->Test1->isEnabled());
    QVERIFY(!form->AdvSpinEdit1->isEnabled());
    QVERIFY(!form->ComboBox1->isEnabled());
    QVERIFY(!form->Button1->isEnabled());
    QVERIFY(!form->BtnAbort->isEnabled());
    QVERIFY(!form->Progress->isVisible());
    QCOMPARE(form->Progress->maximum(),
             minutes);  // one step per script and client, like the estimate
    QCOMPARE(screenCursor(), Cursor::kDefault);
    bool scoreIsNumber = false;
    form->lblscore->text().toInt(&scoreIsNumber);
    QVERIFY(scoreIsNumber);
    const QColor scoreColour = form->lblscore->palette().color(QPalette::WindowText);
    QVERIFY(scoreColour == QColor(255, 0, 0) || scoreColour == QColor(0, 255, 0));
    const QStringList scores = form->MemoScores->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(scores.size(), clients);
    for (int q = 1; q <= clients; ++q) {
      QVERIFY(scores[q - 1].startsWith(QStringLiteral("Clients: %1. Score : ").arg(q)));
      const QString logs = form->Memo1->toPlainText();
      QVERIFY(logs.contains(QStringLiteral("%1 Clients - Completed").arg(q)));
      QVERIFY(logs.contains(QStringLiteral("Total Clients: %1, Duration: ").arg(q)));
    }
    QVERIFY(form->Memo1->toPlainText().endsWith(
        QStringLiteral("secs")));  // the durations close the page
    // The chart: four bar series, one bar per level.
    const qxchart::Pane& pane = form->Chart->pane(0);
    QCOMPARE(pane.seriesCount(), 4);
    QCOMPARE(pane.series(0).legendText(), QStringLiteral("Processor Test"));
    QCOMPARE(pane.series(0).points().size(), std::size_t(clients + 1));
    QCOMPARE(pane.rangeFrom(), 1);
    QCOMPARE(pane.rangeTo(), clients);
    form->close();
  }

  void workerErrorStopsTheRun_data() {
    QTest::addColumn<bool>("draw");  // the answer to drawing the graphs after the errors
    QTest::newRow("draw the graphs") << true;
    QTest::newRow("do not draw") << false;
  }
  void workerErrorStopsTheRun() {
    // Just before the third script's worker is planned, the table it reads vanishes: that
    // worker fails, the run stops after the script, lists the error and asks about the graphs.
    // (A server lost during a run is the reporter's case:
    // runThatFailsIsReportedAndTheWindowGoesOn.)
    QFETCH(bool, draw);
    Reports reports;
    BoxAnswers boxes;
    auto form = newWindow(server_->port());
    prepare(*form, boxes);
    form->AdvSpinEdit1->setValue(2);
    boxes.answers = {BoxAnswer::kYes, draw ? BoxAnswer::kYes : BoxAnswer::kNo};
    const std::string uid = qxengine::workerUid(1, 3, 1);
    const QString planned =
        QString::fromStdString(uid) +
        QStringLiteral(" - Application will be frozen (Not Responding) during test");
    Snapshot during;
    TForm23* f = form.get();
    bool struck = false;
    QTimer* watch = watchRun(*form, during, [f, &struck, planned] {
      if (struck || !f->Memo1->toPlainText().endsWith(planned)) return;
      struck = true;
      f->server().nxDatabase1().deleteTable("speedtest1_1");
    });
    form->Test1->click();
    watch->stop();
    saveShot(*form, draw ? QStringLiteral("errors-drawn") : QStringLiteral("errors-not-drawn"));

    QVERIFY(struck);
    QVERIFY2(reports.texts.isEmpty(), qPrintable(reports.texts.join('\n')));
    const ShownBox& asked = boxes.shown.back();
    QCOMPARE(asked.text,
             QStringLiteral(
                 "Errors occured, check logs for more info.\r\nDo you want to attempt to draw "
                 "the graphs ?"));
    QCOMPARE(asked.type, BoxType::kError);
    QCOMPARE(asked.buttons, BoxButtons::kYesNo);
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
    // The run's end state: Scores page, no run control, default cursor; the window still
    // closes and drops the tables.
    QCOMPARE(form->cxPageControl1->currentIndex(), 0);
    QVERIFY(!form->Test1->isEnabled());
    QVERIFY(!form->BtnAbort->isEnabled());
    QVERIFY(!form->Progress->isVisible());
    QCOMPARE(screenCursor(), Cursor::kDefault);
    QVERIFY(form->close());
    form.reset();
    QVERIFY(reports.texts.isEmpty());
    const auto tables = tablesOf(*server_, "Bench");
    QCOMPARE(tables.count("SpeedTest"), std::size_t{0});
    QCOMPARE(tables.count("SpeedTestLocking"), std::size_t{0});
  }

  void abortAndCloseWithPausedWorkers() {
    Reports reports;
    BoxAnswers boxes;
    auto form = newWindow(server_->port());
    prepare(*form, boxes);
    form->AdvSpinEdit1->setValue(2);
    boxes.answers = {BoxAnswer::kYes, BoxAnswer::kYes};  // run, then abort
    Snapshot during;
    TForm23* f = form.get();
    // Abort once the first worker of level 2 is planned: the second one is never created, the
    // first stays paused.
    QTimer* watch = watchRun(*form, during, [f] {
      if (f->BtnAbort->isEnabled() &&
          f->Memo1->toPlainText().endsWith(QStringLiteral("Total Clients=2, Test=1, This Client=1 - Application will "
                                                          "be frozen (Not Responding) during test")))
        f->BtnAbort->click();
    });
    form->Test1->click();
    watch->stop();

    QCOMPARE(boxes.texts().back(), QString::fromLatin1(kAbortQuestion));
    QVERIFY(form->Memo1->toPlainText().endsWith(QStringLiteral("User Aborted")));
    QCOMPARE(form->cxPageControl1->currentIndex(), 0);
    QVERIFY(!form->Test1->isEnabled());
    QVERIFY(!form->BtnAbort->isEnabled());
    QCOMPARE(form->driver().pausedWorkerCount(), std::size_t{1});
    QVERIFY(reports.texts.isEmpty());
    // Closing and destroying the window ends the paused worker and returns.
    QVERIFY(form->close());
    form.reset();
  }

  void closeDuringARun() {
    Reports reports;
    BoxAnswers boxes;
    auto form = newWindow(server_->port());
    prepare(*form, boxes);
    form->AdvSpinEdit1->setValue(2);
    boxes.answers.push_back(BoxAnswer::kYes);
    const std::size_t boxesBeforeRun = boxes.shown.size() + 1;  // the run confirmation
    Snapshot during;
    TForm23* f = form.get();
    bool closed = false;
    QTimer* watch = watchRun(*form, during, [f, &closed] {
      if (!closed && f->Progress->isVisible()) closed = f->close();
    });
    form->Test1->click();
    watch->stop();

    QVERIFY(closed);
    QVERIFY(!form->runInProgress());
    // No box after the close, nothing reported, the run ended before level 2 and both tables
    // are gone.
    QCOMPARE(boxes.shown.size(), boxesBeforeRun);
    QVERIFY(reports.texts.isEmpty());
    QVERIFY(!form->Memo1->toPlainText().contains(QStringLiteral("Total Clients=2")));
    const auto tables = tablesOf(*server_, "Bench");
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
    BoxAnswers boxes;
    auto form = newWindow(doomed.port());
    form->Password->setText(QString::fromStdString(doomed.adminPassword()));
    prepare(*form, boxes);
    form->AdvSpinEdit1->setValue(1);
    doomed.kill9();
    boxes.answers.push_back(BoxAnswer::kYes);
    form->Test1->click();

    QCOMPARE(reports.texts.size(), 1);
    QCOMPARE(form->cxPageControl1->currentIndex(), 0);
    QVERIFY(!form->Test1->isEnabled());
    QVERIFY(!form->BtnAbort->isEnabled());
    QVERIFY(!form->Progress->isVisible());
    QCOMPARE(screenCursor(), Cursor::kDefault);
    // The window still handles its controls.
    form->cxPageControl1->setCurrentIndex(2);
    QCOMPARE(form->cxPageControl1->currentIndex(), 2);
    QVERIFY(form->close());
  }

  void netIdleRunsNoWindowCode() {
    TForm23 form;
    bool called = false, timerFired = false, keySeen = false;
    struct KeyWatch : QObject {
      bool* seen;
      explicit KeyWatch(bool* s) : seen(s) {}
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) *seen = true;
        return false;
      }
    } watch(&keySeen);
    form.ServerName->installEventFilter(&watch);
    // What another thread's blocking call would post, an operator's key press, a timer.
    QMetaObject::invokeMethod(&form, [&] { called = true; }, Qt::QueuedConnection);
    QCoreApplication::postEvent(form.ServerName, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a"));
    QTimer::singleShot(0, &form, [&] { timerFired = true; });

    form.NetIdleEvent(nullptr, 0);
    QVERIFY(!called);
    QVERIFY(!keySeen);
    QVERIFY(!timerFired);
    // They were only held back: the event loop delivers them afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(called && keySeen && timerFired, 5000);
  }

  void drawChartFromTheRegistry() {
    // Load level 1 with t1 = 12 and t2 = 16: 130 / 20 = 6.5, so the score 7 in lime.
    auto form = newWindow(server_->port());
    form->AdvSpinEdit1->setValue(1);
    const double results[] = {12, 16, 3, 0};
    for (int k = 1; k <= 4; ++k) {
      const std::string uid = qxengine::workerUid(1, k, 1);
      form->driver().FClients().Add(qxengine::TClient(uid, k, 1, 1));
      form->OnGetThreadResult(results[k - 1], uid);
    }
    const int draws = form->Chart->drawCount();
    form->DrawChart();
    saveShot(*form, QStringLiteral("chart-from-registry"));
    QCOMPARE(form->Chart->drawCount(), draws + 1);  // the whole rebuild drawn once
    QCOMPARE(form->lblscore->text(), QStringLiteral("7"));
    QCOMPARE(form->lblscore->palette().color(QPalette::WindowText), QColor(0, 255, 0));
    QCOMPARE(form->MemoScores->toPlainText(), QStringLiteral("Clients: 1. Score : 7"));
    const qxchart::Pane& pane = form->Chart->pane(0);
    QCOMPARE(pane.seriesCount(), 4);
    const QColor gradientEnds[] = {{255, 102, 102}, {255, 255, 102}, {102, 179, 102}, {102, 102, 255}};
    for (int k = 0; k < 4; ++k) {
      QCOMPARE(pane.series(k).points().size(), std::size_t{2});
      QCOMPARE(pane.series(k).points()[0].value, 0.0);
      QCOMPARE(pane.series(k).points()[1].value, results[k]);
      QCOMPARE(pane.series(k).colorTo(), gradientEnds[k]);
      QCOMPARE(pane.series(k).xAxis().visible, k == 0);
    }
    QCOMPARE(pane.options(), unsigned{qxchart::poMoving | qxchart::poHorzScroll | qxchart::poVertScale});
    QCOMPARE(pane.rangeFrom(), 1);
    QCOMPARE(pane.rangeTo(), 1);
    QVERIFY(!form->CheckErrors());
  }

  void chartDemo() {
    auto form = newWindow(server_->port());
    const int draws = form->Chart->drawCount();
    form->Button2Click();
    saveShot(*form, QStringLiteral("chart-demo"));
    QCOMPARE(form->Chart->drawCount(), draws + 1);
    const qxchart::Pane& pane = form->Chart->pane(0);
    QCOMPARE(pane.seriesCount(), 3);
    const double first[] = {10, 50, 100};
    const QColor colours[] = {QColor(94, 168, 79), QColor(121, 159, 184), QColor(255, 163, 43)};
    for (int i = 0; i < 3; ++i) {
      const qxchart::Series& s = pane.series(i);
      QCOMPARE(s.points().size(), std::size_t{11});
      QCOMPARE(s.points().front().value, first[i]);
      QCOMPARE(s.points().back().second, 10.0);
      QCOMPARE(s.color(), colours[i]);
      QCOMPARE(s.colorTo(), qxchart::darker(colours[i], 35));
      QCOMPARE(s.valueType(), qxchart::ValueType::kPercentage);
      QCOMPARE(s.chartType(), qxchart::ChartType::kStackedArea);
    }
  }
};

int main(int argc, char** argv) {
  ReportingApplication app(argc, argv);
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "window_test.moc"
