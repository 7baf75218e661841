#include "app/MainU.h"

#include <fmt/format.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "app/chart/chart_demo.h"
#include "app/chart/chart_view.h"
#include "app/message_boxes.h"
#include "app/reporter/exception_reporter.h"
#include "app/time_page.h"
#include "app/tls_box.h"
#include "app/widgets/circular_progress.h"
#include "app/widgets/ipv4_edit.h"
#include "app/widgets/number_edits.h"
#include "app/window_port_adapter.h"
#include "client/net_idle.h"
#include "client/session.h"
#include "client/transport.h"
#include "families/registry.h"
#include "lifecycle/run_lifecycle.h"
#include "runstore/compare.h"
#include "runstore/printable.h"
#include "runstore/store.h"
#include "serverlink/components.h"
#include "version/version_record.h"

namespace qxapp {

void AliasComboBox::showPopup() {
  // Qt opens no list for an empty box; the operator's click still opens and closes one.
  if (count() == 0) {
    announceCloseUp();
    return;
  }
  QComboBox::showPopup();
}

void AliasComboBox::hidePopup() {
  // Qt also calls this when the box is hidden with its list closed; only a list that was open
  // closes up.
  const bool wasOpen = view()->isVisible();
  QComboBox::hidePopup();
  if (wasOpen) announceCloseUp();
}

void AliasComboBox::announceCloseUp() {
  // Qt hides the list before it applies the entry that was clicked or chosen with Return, so
  // the close-up is announced once the event that closed the list has been handled: the
  // handler then sees the picked entry, and its message box does not run inside the list's
  // own event handling.
  QMetaObject::invokeMethod(this, &AliasComboBox::closedUp, Qt::QueuedConnection);
}

PasswordEdit::PasswordEdit(QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setContextMenuPolicy(Qt::NoContextMenu);  // its menu offers Undo
}

void PasswordEdit::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

}  // namespace qxapp

using namespace qxapp;

namespace {

// The form was designed at 96 dpi with a client area of 835 x 633 and a sizeable border of
// 8 pixels a side: the outer width of 851 leaves a client width of 835.
constexpr int kClientWidth = 835;
constexpr int kClientHeight = 633;
constexpr int kMinOuterWidth = 851;
constexpr int kFrameWidth = 16;
// The chart keeps these distances to the right and bottom edges as the window is resized.
constexpr QRect kChartDesign{8, 216, 824, 409};
constexpr int kChartRightGap = kClientWidth - (8 + 824);
constexpr int kChartBottomGap = kClientHeight - (216 + 409);

QFont windowFont(int pixelSize, bool bold = false) {
  // Tahoma where it exists; DejaVu Sans is the nearest common sans on Linux.
  QFont f;
  f.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  return f;
}

// A label that ends 6 pixels left of its box, at the label's own design y.
QLabel* labelFor(QWidget* parent, const char* text, QWidget* box, int y) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->adjustSize();
  label->move(box->x() - 6 - label->width(), y);
  return label;
}

QLabel* labelAt(QWidget* parent, const char* text, int x, int y) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->adjustSize();
  label->move(x, y);
  return label;
}

QPlainTextEdit* memo(QWidget* page) {
  auto* m = new QPlainTextEdit(page);
  m->setReadOnly(true);
  m->setLineWrapMode(QPlainTextEdit::NoWrap);
  m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m);
  return m;
}

// A slot that runs the handler through the reporter's one path (exception_reporter.h).
template <class F>
auto guarded(F f) {
  return [f] { runHandler(f); };
}

}  // namespace

TForm23::TForm23(QWidget* parent, std::chrono::milliseconds startDelay)
    : QWidget(parent),
      server_(std::make_unique<qxserverlink::Components>()),
      startDelay_(startDelay) {
  setWindowTitle(QStringLiteral("QX Server Test"));
  setFont(windowFont(11));
  resize(kClientWidth, kClientHeight);
  setMinimumWidth(kMinOuterWidth - kFrameWidth);

  createConnectionColumn();
  createChoosers();
  createRunControls();
  createPages();
  createChart();
  setTabOrderAsDesigned();
  nameControls();
  wireEvents();
  FormCreate();
}

TForm23::~TForm23() {
  // QWidget's own destructor closes the window once our members are gone: close down now,
  // while they exist (it also removes the net-idle hook that points at this window), and let
  // no control reach a handler any more.
  closeDownServer();
  for (QObject* child : children()) QObject::disconnect(child, nullptr, this, nullptr);
  // Members then go in reverse order: the driver (whose paused workers, if an abort left any,
  // are detached threads that never run again) before the component chain they took sessions
  // from.
}

void TForm23::createConnectionColumn() {
  ServerIP = new Ipv4Edit(this);
  ServerIP->setGeometry(80, 8, 140, 21);
  ServerIP->setAddress(QStringLiteral("127.0.0.1"));
  Label1 = labelFor(this, "Server IP", ServerIP, 11);

  ServerPort = new NumericEdit(0, 65535, this);
  ServerPort->setGeometry(80, 35, 140, 21);
  ServerPort->setText(QStringLiteral("16000"));
  Label2 = labelFor(this, "Server Port", ServerPort, 38);

  ServerName = new QLineEdit(QStringLiteral("TellmarkQX"), this);
  ServerName->setGeometry(80, 62, 140, 21);
  Label3 = labelFor(this, "Server Name", ServerName, 65);

  // The kind of server, in the column's free row: every family of the list, the default first;
  // an item's data is its place in the list.
  ServerTypeBox = new QComboBox(this);
  ServerTypeBox->setGeometry(80, 88, 140, 21);
  const auto& families = qxfamilies::all();
  for (std::size_t i = 0; i < families.size(); ++i) {
    const std::string_view name = families[i]->displayName();
    ServerTypeBox->addItem(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                           static_cast<int>(i));
  }
  ServerTypeBox->setCurrentIndex(0);
  LabelServerType = labelFor(this, "Server Type", ServerTypeBox, 91);

  Username = new QLineEdit(QStringLiteral("Administrator"), this);
  Username->setGeometry(80, 114, 140, 21);
  Label4 = labelFor(this, "Username", Username, 117);

  // The default password is a setting of the tool, never a constant of the code.
  Password = new PasswordEdit(this);
  Password->setGeometry(80, 141, 140, 21);
  Password->setText(QString::fromLocal8Bit(qgetenv("QX_PASSWORD")));
  Label5 = labelFor(this, "Password", Password, 144);

  Button1 = new QPushButton(QStringLiteral("Connect"), this);
  Button1->setGeometry(80, 168, 140, 25);

  // The hidden demo button: never shown, never in the focus chain.
  Button2 = new QPushButton(QStringLiteral("ignore me"), this);
  Button2->setGeometry(8, 168, 49, 25);
  Button2->setFocusPolicy(Qt::NoFocus);
  Button2->hide();
}

void TForm23::createChoosers() {
  ComboBox1 = new AliasComboBox(this);
  ComboBox1->setGeometry(313, 9, 140, 21);
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  ComboBox1->lineEdit()->setPlaceholderText(QStringLiteral("Drop down to select"));
  ComboBox1->setEnabled(false);
  Label6 = labelFor(this, "Selected Alias", ComboBox1, 13);

  AdvSpinEdit1 = new ClampingSpinBox(this);
  AdvSpinEdit1->setGeometry(313, 36, 140, 21);
  AdvSpinEdit1->setRange(1, 100);
  AdvSpinEdit1->setSingleStep(1);
  AdvSpinEdit1->setValue(2);
  Label7 = labelFor(this, "Max no Clients", AdvSpinEdit1, 39);

  // In the free row under "Connect", the style of the other drop-downs; its label starts at the
  // window's left margin and the box ends with the column's boxes. A kept run's label is longer
  // than the box: the box shows its start, its tooltip the whole, and the list opens as wide as
  // its longest entry.
  CompareBox = new QComboBox(this);
  CompareBox->setGeometry(92, 194, 128, 21);
  LabelCompare = labelFor(this, "Compare with", CompareBox, 197);
  connect(CompareBox, &QComboBox::currentIndexChanged, this,
          [this] { CompareBox->setToolTip(CompareBox->currentText()); });
  fillCompareBox();

  // At the right end of the free strip between the pages and the chart, under the pages' edge:
  // the TLS settings of the next Connect, its caption naming the mode.
  TlsButton = new QPushButton(tlsButtonText(tls_), this);
  TlsButton->setGeometry(707, 199, 120, 17);

  // The same strip, left of the TLS button: a cluster's other nodes, for a Server Type whose
  // servers may form clusters (hidden for the others, so their window is as it always was).
  OtherNodes = new QLineEdit(this);
  OtherNodes->setGeometry(300, 199, 400, 17);
  OtherNodes->setPlaceholderText(QStringLiteral("host[:port],...  (empty: one server)"));
  LabelOtherNodes = labelFor(this, "Other nodes", OtherNodes, 201);
  showOtherNodes();
}

void TForm23::showOtherNodes() {
  const bool clusters = chosenFamily().clusters();
  OtherNodes->setVisible(clusters);
  LabelOtherNodes->setVisible(clusters);
}

const qxfamilies::ServerFamily& TForm23::chosenFamily() const {
  const auto& families = qxfamilies::all();
  const int i = ServerTypeBox->currentData().toInt();
  return i >= 0 && static_cast<std::size_t>(i) < families.size() ? *families[i]
                                                                 : qxfamilies::defaultFamily();
}

void TForm23::fillCompareBox(std::int64_t select) {
  // The kept runs of the server type chosen, newest first. A store that cannot be read leaves
  // "(none)" alone; keeping the run at its end names the file and the reason.
  CompareBox->clear();
  CompareBox->addItem(QStringLiteral("(none)"), QVariant::fromValue<qlonglong>(0));
  try {
    qxruns::RunStore store(qxruns::defaultStorePath());
    for (const qxruns::RunSummary& r : store.list(std::string(chosenFamily().storedName()))) {
      // "#12 12-17 14:05 Bench N=2 score 43": the start (UTC) without the year, to fit the box.
      std::string when = r.startedUtc.size() >= 16 ? r.startedUtc.substr(5, 11) : r.startedUtc;
      if (when.size() > 5 && when[5] == 'T') when[5] = ' ';
      const std::string text = fmt::format("#{} {} {} N={} score {}", r.id, when, r.alias,
                                           r.clients, r.scoreLabel.empty() ? "-" : r.scoreLabel);
      CompareBox->addItem(QString::fromStdString(qxruns::printable(text)),
                          QVariant::fromValue<qlonglong>(r.id));
    }
  } catch (const qxruns::StoreError&) {
  }
  int widest = 0;
  for (int i = 0; i < CompareBox->count(); ++i) {
    CompareBox->setItemData(i, CompareBox->itemText(i), Qt::ToolTipRole);
    widest = std::max(widest, CompareBox->fontMetrics().horizontalAdvance(CompareBox->itemText(i)));
  }
  CompareBox->view()->setMinimumWidth(widest + 32);  // room for the margins and a scroll bar
  CompareBox->setCurrentIndex(
      std::max(0, CompareBox->findData(QVariant::fromValue<qlonglong>(select))));
  CompareBox->setToolTip(CompareBox->currentText());
}

std::optional<qxruns::Run> TForm23::chosenRun() {
  const qlonglong id = CompareBox->currentData().toLongLong();
  if (id == 0) return std::nullopt;
  try {
    return qxruns::RunStore(qxruns::defaultStorePath()).load(id);
  } catch (const qxruns::StoreError&) {
    // Gone since the list was filled: the run is drawn (and saved) alone.
  }
  return std::nullopt;
}

std::optional<qxscoring::Baseline> TForm23::chosenBaseline() {
  if (const auto run = chosenRun()) return qxscoring::baselineOf(run->records);
  return std::nullopt;
}

void TForm23::keepRun() {
  const std::int64_t chosen = CompareBox->currentData().toLongLong();
  // The page "Save Report..." writes is of this run, kept or not.
  shown_ = qxapp::ShownRun{lifecycle_->run(), 0, std::nullopt, 0};
  SaveReport->setEnabled(true);
  // On a cluster, its nodes with their losses, as qxbench prints them.
  for (const std::string& line : qxruns::clusterLines(lifecycle_->run().cluster))
    Memo1->appendPlainText(QString::fromStdString(qxruns::printable(line)));
  const std::filesystem::path file = qxruns::defaultStorePath();
  const qxlifecycle::KeptRun kept = lifecycle_->keep(file);
  if (kept.id > 0) {
    shown_->id = kept.id;
    // As qxbench says it: where to find the run again (qxbench show ID, "Compare with").
    Memo1->appendPlainText(QStringLiteral("Kept as run %1 in %2")
                               .arg(kept.id)
                               .arg(QString::fromStdString(qxruns::printable(file.string()))));
  } else {
    const std::string text = "The run was not kept in the run store.\n" + kept.error;
    if (port_->unattended()) {
      std::fprintf(stderr, "qxtest: %s\n", text.c_str());
    } else {
      showMessageBox(this, BoxType::kError, BoxButtons::kOk, QString::fromStdString(text));
    }
  }
  // The run's drawing stays; a kept run chosen from now on is drawn beside it at once. The list
  // now holds this run too, and keeps the baseline drawn (if any) chosen.
  runEnded_ = true;
  fillCompareBox(chosen);
  CompareBox->setEnabled(true);
}

void TForm23::createRunControls() {
  Label9 = labelAt(this, "Score", 472, 38);

  lblscore = new QLabel(QStringLiteral("0"), this);
  lblscore->setFont(windowFont(kScorePixels, true));
  QPalette p = lblscore->palette();
  p.setColor(QPalette::WindowText, Qt::black);
  lblscore->setPalette(p);
  lblscore->move(kScoreX, 20);
  lblscore->adjustSize();

  Progress = new CircularProgress(this);
  Progress->setGeometry(561, 8, 49, 49);
  Progress->setMaximum(3);
  Progress->setEnabled(false);  // never enabled: its animation never runs
  Progress->hide();

  Test1 = new QPushButton(QStringLiteral("Run Test"), this);
  Test1->setGeometry(616, 8, 124, 49);
  Test1->setEnabled(false);

  BtnAbort = new QPushButton(QStringLiteral("Abort"), this);
  BtnAbort->setGeometry(746, 10, 79, 49);
  BtnAbort->setEnabled(false);
}

void TForm23::createPages() {
  cxPageControl1 = new QTabWidget(this);
  cxPageControl1->setGeometry(232, 63, 595, 136);
  cxPageControl1->setTabPosition(QTabWidget::South);
  // The free place beside the tabs, which the page control keeps for such a button.
  SaveReport = new QPushButton(QStringLiteral("Save Report..."), cxPageControl1);
  SaveReport->setEnabled(false);
  cxPageControl1->setCornerWidget(SaveReport, Qt::BottomRightCorner);
  // The order is fixed: the driver selects pages by index.
  cxTabSheet3 = new QWidget;
  MemoScores = memo(cxTabSheet3);
  cxPageControl1->addTab(cxTabSheet3, QStringLiteral("Scores"));
  cxTabSheet1 = new QWidget;
  Memo1 = memo(cxTabSheet1);
  cxPageControl1->addTab(cxTabSheet1, QStringLiteral("Logs"));
  cxTabSheet2 = new QWidget;
  errormemo = memo(cxTabSheet2);
  cxPageControl1->addTab(cxTabSheet2, QStringLiteral("Errors"));
  cxTabSheet4 = new TimePage;
  cxPageControl1->addTab(cxTabSheet4, QStringLiteral("Time"));
  cxPageControl1->setCurrentIndex(0);
}

void TForm23::createChart() {
  Chart = new qxchart::ChartView(this);
  Chart->setGeometry(kChartDesign);
  Chart->setFont(font());
  Chart->setFocusPolicy(Qt::StrongFocus);
  qxchart::Pane& pane = Chart->pane(0);
  Chart->beginUpdate();
  pane.setName(QStringLiteral("ChartPane 0"));
  pane.setTitle(QStringLiteral("Performance Scores"));
  pane.setXAxisCaption(QStringLiteral("Number of Concurrent Clients running"));
  pane.setYAxisCaption(QStringLiteral("Score (lower is better)"));
  pane.setYAxisWidth(40);
  pane.setYGrid(true, 2, 1);
  pane.setBandDistance(2);
  pane.setValueTotals(true);
  pane.setRange(0, 20);
  Chart->endUpdate();
}

void TForm23::nameControls() {
  // Object names are the form's component names (for tests and diagnostics).
  const std::pair<QWidget*, const char*> controls[] = {{Chart, "Chart"},
                                                       {BtnAbort, "BtnAbort"},
                                                       {Button2, "Button2"},
                                                       {AdvSpinEdit1, "AdvSpinEdit1"},
                                                       {Test1, "Test1"},
                                                       {ComboBox1, "ComboBox1"},
                                                       {ServerName, "ServerName"},
                                                       {ServerTypeBox, "ServerType"},
                                                       {TlsButton, "TlsButton"},
                                                       {Button1, "Button1"},
                                                       {Password, "Password"},
                                                       {Username, "Username"},
                                                       {ServerPort, "ServerPort"},
                                                       {ServerIP, "ServerIP"},
                                                       {Progress, "Progress"},
                                                       {Label7, "Label7"},
                                                       {Label6, "Label6"},
                                                       {Label5, "Label5"},
                                                       {Label4, "Label4"},
                                                       {Label3, "Label3"},
                                                       {Label2, "Label2"},
                                                       {Label1, "Label1"},
                                                       {LabelServerType, "LabelServerType"},
                                                       {cxPageControl1, "cxPageControl1"},
                                                       {cxTabSheet1, "cxTabSheet1"},
                                                       {cxTabSheet2, "cxTabSheet2"},
                                                       {Memo1, "Memo1"},
                                                       {errormemo, "errormemo"},
                                                       {lblscore, "lblscore"},
                                                       {Label9, "Label9"},
                                                       {cxTabSheet3, "cxTabSheet3"},
                                                       {MemoScores, "MemoScores"},
                                                       {cxTabSheet4, "cxTabSheet4"},
                                                       {CompareBox, "CompareBox"},
                                                       {LabelCompare, "LabelCompare"},
                                                       {SaveReport, "SaveReport"},
                                                       {OtherNodes, "OtherNodes"},
                                                       {LabelOtherNodes, "LabelOtherNodes"}};
  for (const auto& [widget, name] : controls) widget->setObjectName(QString::fromLatin1(name));
}

void TForm23::setTabOrderAsDesigned() {
  // Lowest tab order first: BtnAbort 0, (Button2 1: hidden), AdvSpinEdit1 2, Test1 3,
  // ComboBox1 4, ServerName 5, Server Type, Other nodes, Button1 6, Compare with, Save Report,
  // TLS, Password 7, Username 8, ServerPort 9, ServerIP 10, Chart 11, cxPageControl1 12.
  const QList<QWidget*> order{BtnAbort,      AdvSpinEdit1,  Test1,    ComboBox1,  ServerName,
                              ServerTypeBox, OtherNodes,    Button1,  CompareBox, SaveReport,
                              TlsButton,     Password,      Username, ServerPort, ServerIP,
                              Chart,         cxPageControl1};
  for (int i = 0; i + 1 < order.size(); ++i) {
    // The address box is four fields: the chain goes through all of them, then on.
    if (order[i] == ServerIP) {
      for (int f = 0; f < 3; ++f) setTabOrder(ServerIP->field(f), ServerIP->field(f + 1));
      setTabOrder(ServerIP->field(3), order[i + 1]);
    } else {
      setTabOrder(order[i], order[i + 1]);
    }
  }
}

void TForm23::wireEvents() {
  connect(Button1, &QPushButton::clicked, this, guarded([this] { Button1Click(); }));
  connect(ComboBox1, &AliasComboBox::closedUp, this, guarded([this] { ComboBox1CloseUp(); }));
  connect(Test1, &QPushButton::clicked, this, guarded([this] { Test1Click(); }));
  connect(BtnAbort, &QPushButton::clicked, this, guarded([this] { BtnAbortClick(); }));
  connect(Button2, &QPushButton::clicked, this, guarded([this] { Button2Click(); }));
  connect(SaveReport, &QPushButton::clicked, this, guarded([this] { SaveReportClick(); }));
  connect(ServerTypeBox, &QComboBox::currentIndexChanged, this, [this] {
    fillCompareBox();
    showOtherNodes();
  });
  connect(TlsButton, &QPushButton::clicked, this, guarded([this] {
            if (TlsBox::edit(this, tls_)) TlsButton->setText(tlsButtonText(tls_));
          }));
  connect(CompareBox, &QComboBox::activated, this, guarded([this] { CompareBoxSelect(); }));
}

void TForm23::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only the chart follows the window; every other control keeps its design place.
  Chart->setGeometry(kChartDesign.x(), kChartDesign.y(),
                     std::max(0, width() - kChartDesign.x() - kChartRightGap),
                     std::max(0, height() - kChartDesign.y() - kChartBottomGap));
}

const std::string& TForm23::FAlias() const {
  return server_->alias();
}

void TForm23::FormCreate() {
  // 1. Version suffix. A missing version record is reported; the window still opens, with the
  // bare caption, and the remaining steps run because every later operation needs them.
  try {
    setWindowTitle(windowTitle() + QString::fromStdString(qxversion::GetAppVersionStr()));
  } catch (...) {
    reportCurrentException();
  }
  // 2. The main thread's net-idle hook: wait slice 1000 ms, woken by messages sent to the thread.
  qxclient::setNetIdle([this](void* sender, std::uint32_t value) { NetIdleEvent(sender, value); },
                       1000, qxclient::kWakeOnSentMessage);
  // 3. Overlapped client mode (the transport is still inactive).
  server_->nxWinsockTransport1().setOverlappedClient(true);
  // 4-6. FClients, Fabort and FDurationList live in the driver.
  port_ = std::make_unique<WindowPortAdapter>(PortWidgets{.form = this,
                                                          .Chart = Chart,
                                                          .BtnAbort = BtnAbort,
                                                          .AdvSpinEdit1 = AdvSpinEdit1,
                                                          .Test1 = Test1,
                                                          .ComboBox1 = ComboBox1,
                                                          .Progress = Progress,
                                                          .cxPageControl1 = cxPageControl1,
                                                          .Memo1 = Memo1,
                                                          .errormemo = errormemo,
                                                          .lblscore = lblscore,
                                                          .Label9 = Label9,
                                                          .MemoScores = MemoScores,
                                                          .scoreX = kScoreX,
                                                          .scorePixels = kScorePixels});
  driver_ = std::make_unique<qxloadtest::TestDriver>(*port_, *server_, startDelay_);
  driver_->Fabort = false;
}

void TForm23::NetIdleEvent(void*, std::uint32_t) {
  // Deliberately delivers nothing. On the original platform this hook lets through only the
  // messages that other threads have *sent* and wait on, never input, paint or timer messages.
  // Qt offers no clean way to pick those out: a call another thread blocks on is a queued
  // meta-call, and so is a zero-interval timer or any queued call this thread posted to itself,
  // so delivering meta-calls here would run window code inside a network wait. No thread of
  // this program ever blocks on the main thread (workers touch only the result registry), so
  // there is nothing to let through. Every event stays queued until the wait ends.
}

bool TForm23::CheckErrors() {
  return driver_->FClients().CheckErrors(*port_);
}

void TForm23::DeleteTable(const std::vector<std::string>& TableList) {
  driver_->DeleteTable(TableList);
}

void TForm23::DrawChart() {
  driver_->DrawChart();
}

void TForm23::OnGetThreadResult(long double aResult, const std::string& UID) {
  driver_->FClients().OnGetThreadResult(aResult, UID);
}

void TForm23::OnThreadError(const std::string& message, const std::string& UID) {
  driver_->FClients().OnThreadError(message, UID);
}

void TForm23::Button1Click() {
  if (ServerIP->address() == QLatin1String("127.0.0.1") &&
      showBox(this, qxloadtest::boxes::kLocalServerWarning) != BoxAnswer::kYes)
    return;

  setScreenCursor(qxloadtest::Cursor::kHourGlass);
  const bool cluster = chosenFamily().clusters() && !OtherNodes->text().trimmed().isEmpty();
  try {
    qxserverlink::ConnectSettings settings;
    settings.family = &chosenFamily();
    settings.serverIp = ServerIP->address().toStdString();
    settings.port = static_cast<std::uint16_t>(ServerPort->value());
    settings.serverName = ServerName->text().toStdString();
    settings.userName = Username->text().toStdString();
    settings.password = Password->text().toStdString();
    settings.tls = tls_;
    if (cluster) {
      // Read with the first node in front, so that the first given again is a node given twice;
      // a node without a port has the Server Port's. The workers go round-robin over them.
      const std::vector<qxclient::Node> nodes =
          qxclient::parseNodeList(qxclient::nodeAddress({settings.serverIp, settings.port}) + "," +
                                      OtherNodes->text().toStdString(),
                                  settings.port);
      settings.otherNodes.assign(nodes.begin() + 1, nodes.end());
    }
    server_->connect(settings, [this](const std::vector<std::string>& aliases) {
      ComboBox1->clear();
      for (const std::string& a : aliases) ComboBox1->addItem(QString::fromStdString(a));
      ComboBox1->setCurrentIndex(-1);
      ComboBox1->setEnabled(true);
    });
    connectSettings_ = settings;
    Button1->setEnabled(false);
  } catch (...) {
    // Whatever failed, the operator sees one fixed message; the chain is already switched off.
    // With other nodes given, the Logs page says first which entry or node failed and why.
    setScreenCursor(qxloadtest::Cursor::kDefault);
    if (cluster) {
      std::string why = "an exception of an unknown type";
      try {
        throw;
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
      }
      Memo1->appendPlainText(
          QString::fromStdString(qxruns::printable("Connect to the cluster failed: " + why)));
    }
    showBox(this, qxloadtest::boxes::kConnectFailed);
  }
  setScreenCursor(qxloadtest::Cursor::kDefault);
}

void TForm23::ComboBox1CloseUp() {
  const int index = ComboBox1->currentIndex();
  const QString alias = index >= 0 ? ComboBox1->itemText(index) : QString();
  ComboBox1->setEnabled(false);
  try {
    server_->prepareAlias(alias.toStdString());
    Test1->setEnabled(true);
  } catch (...) {
    showBox(this, qxloadtest::boxes::kAliasFailed);
  }
}

void TForm23::CompareBoxSelect() {
  if (runEnded_) driver_->showBaseline(chosenBaseline());
}

void TForm23::Test1Click() {
  driver_->setStallTimeout(stallTimeoutSetting());
  CompareBox->setEnabled(false);
  SaveReport->setEnabled(false);
  runInProgress_ = true;
  // The run from its start to its keeping, as qxbench takes it: the baseline chosen in "Compare
  // with", the time breakdown from the connected server family's source with the run's login,
  // alias and workers' pool, where it ran.
  qxlifecycle::RunOptions options;
  options.baseline = chosenBaseline();
  // Round-robin over more nodes than the plan has clients leaves the last nodes idle: said, as
  // qxbench says it, and the run goes on.
  const std::size_t nodes = server_->clusterNodes().size();
  const auto clients = static_cast<std::size_t>(AdvSpinEdit1->value());
  if (nodes > clients) {
    Memo1->appendPlainText(QStringLiteral("Note: %1 nodes for at most %2 clients: the last %3 get "
                                          "no worker")
                               .arg(nodes)
                               .arg(clients)
                               .arg(nodes - clients));
  }
  lifecycle_ =
      std::make_unique<qxlifecycle::RunLifecycle>(*server_, connectSettings_, std::move(options));
  const qxlifecycle::PlanEnd end = lifecycle_->runPlan(*driver_);
  if (end.declined()) {
    lifecycle_.reset();
    CompareBox->setEnabled(true);
    SaveReport->setEnabled(shown_.has_value());
  } else {
    // Kept as it ends, with no question asked.
    finishBreakdown();
    if (end.failure) runInProgress_ = false;
    keepRun();
    lifecycle_.reset();
    if (end.failure) {
      if (!closeDuringRun_) std::rethrow_exception(end.failure);  // to the exception reporter
      // The window is gone: no dialog any more, the run's failure only goes to stderr.
      try {
        std::rethrow_exception(end.failure);
      } catch (...) {
        const ExceptionReport report = reportOfCurrentException();
        std::fprintf(stderr, "qxtest: run ended after the window closed: %s\n",
                     report.text.toLocal8Bit().constData());
      }
    }
  }
  runInProgress_ = false;
  if (closeDuringRun_) closeDownServer();
}

std::chrono::milliseconds TForm23::stallTimeoutSetting() {
  // The tool's settings file (QSettings: ~/.config/qxtest/qxtest.conf), key
  // run/stallTimeoutSeconds; a value missing or out of range gives the default.
  const QSettings settings(QStringLiteral("qxtest"), QStringLiteral("qxtest"));
  bool ok = false;
  const qlonglong seconds =
      settings.value(QStringLiteral("run/stallTimeoutSeconds")).toLongLong(&ok);
  if (!ok || seconds < qxloadtest::kMinStallTimeout.count() ||
      seconds > qxloadtest::kMaxStallTimeout.count())
    return qxloadtest::kDefaultStallTimeout;
  return std::chrono::seconds(seconds);
}

void TForm23::finishBreakdown() {
  // A source may read the last script's counters only some time after its end (PostgreSQL's
  // publishes them about a second late): the window goes on handling its events meanwhile (a
  // close then is a close during the run: the run is kept, then the tables are dropped).
  lifecycle_->finishBreakdown([] { QCoreApplication::processEvents(); });
  if (lifecycle_->recorded()) {
    cxTabSheet4->showRun(lifecycle_->breakdown(),
                         QStringLiteral("No script of the run ended: there is no breakdown."));
  } else {
    cxTabSheet4->showRun({}, QString::fromStdString(lifecycle_->breakdownFailure()));
  }
}

void TForm23::BtnAbortClick() {
  driver_->BtnAbortClick();
}

void TForm23::SaveReportClick() {
  if (!shown_) return;
  // The baseline is the one "Compare with" shows now: the run may have been drawn beside
  // another (or none) since it ended.
  qxapp::ShownRun shown = *shown_;
  shown.baseline = chosenRun();
  shown.baselineId = shown.baseline ? CompareBox->currentData().toLongLong() : 0;
  qxapp::saveReport(this, shown);
}

void TForm23::Button2Click() {
  qxchart::fillDemo(*Chart);
}

void TForm23::FormCloseQuery(bool& CanClose) {
  CanClose = true;
  if (runInProgress_) {
    // Closed during a run (at one of its event-processing points): the run stops at its next
    // abort check without asking, and the tables are dropped once it has unwound, so that the
    // run's own statements do not race the drop.
    closeDuringRun_ = true;
    port_->setUnattended(true);
    driver_->Fabort = true;
    return;
  }
  closeDownServer();
}

void TForm23::closeDownServer() {
  if (closedDown_) return;
  closedDown_ = true;
  // Drops both fixed tables when the session is active (failures swallowed) and removes the
  // net-idle hook.
  server_->closeDown();
}

void TForm23::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  FormCloseQuery(canClose);
  if (canClose)
    event->accept();
  else
    event->ignore();
}
