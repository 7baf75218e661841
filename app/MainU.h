// TForm23, the tool's main window (unit MainU): controls at their design places and the handlers
// the operator's actions run (Connect, alias, Run Test, Abort, close). Owns the server component
// chain and the test run driver. Main (GUI) thread only; workers reach it only via the registry.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>

#include "app/save_report.h"
#include "loadtest/driver.h"
#include "runstore/run.h"
#include "serverlink/components.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace qxlifecycle {
class RunLifecycle;
}
namespace qxchart {
class ChartView;
}

namespace qxapp {

class CircularProgress;
class ClampingSpinBox;
class Ipv4Edit;
class NumericEdit;
class TimePage;
class WindowPortAdapter;

// The alias box: reports each closing of its drop-down list (the platform's CloseUp event),
// after the entry picked in the list, if any, has become the current one.
class AliasComboBox : public QComboBox {
  Q_OBJECT

 public:
  using QComboBox::QComboBox;
  void showPopup() override;
  void hidePopup() override;

 signals:
  void closedUp();

 private:
  void announceCloseUp();
};

// Masked password entry with undo and redo switched off, so an earlier text cannot come back.
class PasswordEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit PasswordEdit(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace qxapp

class TForm23 : public QWidget {
  Q_OBJECT

 public:
  // Builds every control at its design-time place, then runs FormCreate. `startDelay` is the
  // pause before each script's workers are released (tests shorten it).
  explicit TForm23(QWidget* parent = nullptr,
                   std::chrono::milliseconds startDelay = qxloadtest::kStartDelay);
  ~TForm23() override;

  // Controls, named as on the form. Owned by the window.
  qxchart::ChartView* Chart = nullptr;
  QPushButton* BtnAbort = nullptr;
  QPushButton* Button2 = nullptr;
  qxapp::ClampingSpinBox* AdvSpinEdit1 = nullptr;
  QPushButton* Test1 = nullptr;
  qxapp::AliasComboBox* ComboBox1 = nullptr;
  QLineEdit* ServerName = nullptr;
  QComboBox* ServerTypeBox = nullptr;  // "Server Type": the kind of server Connect talks to
  QPushButton* Button1 = nullptr;
  qxapp::PasswordEdit* Password = nullptr;
  QLineEdit* Username = nullptr;
  qxapp::NumericEdit* ServerPort = nullptr;
  qxapp::Ipv4Edit* ServerIP = nullptr;
  qxapp::CircularProgress* Progress = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* LabelServerType = nullptr;
  QTabWidget* cxPageControl1 = nullptr;
  QWidget* cxTabSheet1 = nullptr;
  QWidget* cxTabSheet2 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPlainTextEdit* errormemo = nullptr;
  QLabel* lblscore = nullptr;
  // The score's design place (its left edge) and font size; a score too long for the room
  // before the progress spinner moves left and shrinks (WindowPortAdapter).
  static constexpr int kScoreX = 512;
  static constexpr int kScorePixels = 32;
  QLabel* Label9 = nullptr;
  QWidget* cxTabSheet3 = nullptr;
  QPlainTextEdit* MemoScores = nullptr;
  // "Time", after the form's three pages: where each level's time went in the last run.
  qxapp::TimePage* cxTabSheet4 = nullptr;
  // "Compare with": "(none)" or a kept run of the chosen server type, drawn beside this run.
  QComboBox* CompareBox = nullptr;
  QLabel* LabelCompare = nullptr;
  // "TLS: <mode>", under the pages: opens the TLS settings of the next Connect (app/tls_box.h).
  QPushButton* TlsButton = nullptr;
  // "Other nodes", in the strip under the pages: a cluster's nodes after the first (Server IP and
  // Port), "host[:port],...", shown while the Server Type's servers may form clusters. Empty: one
  // server, as ever.
  QLineEdit* OtherNodes = nullptr;
  QLabel* LabelOtherNodes = nullptr;
  // "Save Report...": the shown run as one HTML page; beside the pages' tabs, enabled once a
  // run has ended.
  QPushButton* SaveReport = nullptr;

  // The non-visual components (transport ... nxTable1) and the driver with FClients.
  qxserverlink::Components& server() { return *server_; }
  qxloadtest::TestDriver& driver() { return *driver_; }
  // The prepared alias; empty until the alias step succeeded.
  const std::string& FAlias() const;
  bool runInProgress() const { return runInProgress_; }

  // Handlers, as the events call them.
  void FormCreate();
  void Button1Click();
  void ComboBox1CloseUp();
  void Test1Click();
  // A kept run chosen in "Compare with": read at Run Test before the run; after it, drawn
  // beside the run at once ("(none)" takes it away).
  void CompareBoxSelect();
  void BtnAbortClick();
  void Button2Click();
  void SaveReportClick();
  // Always allows closing; see closeEvent for a close during a run.
  void FormCloseQuery(bool& CanClose);
  // The transport's net-idle hook for the main thread's network waits.
  void NetIdleEvent(void* Sender, std::uint32_t Value);

  // Helpers and callbacks of the run, kept on the window under their form names; the work is
  // the driver's and the registry's (loadtest/).
  bool CheckErrors();
  void DeleteTable(const std::vector<std::string>& TableList);
  void DrawChart();
  // The registry's two callbacks under their form names; they touch only FClients. The workers
  // themselves report through their batch (loadtest/worker_batch.h), which calls the registry
  // directly, so that a worker left paused never reports into a registry that is gone.
  void OnGetThreadResult(long double aResult, const std::string& UID);
  void OnThreadError(const std::string& message, const std::string& UID);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void createConnectionColumn();
  void createChoosers();
  void createRunControls();
  void createPages();
  void createChart();
  void setTabOrderAsDesigned();
  void nameControls();
  void wireEvents();
  void closeDownServer();
  // Lists the kept runs of the chosen server type; the run `select` is chosen when listed, else
  // "(none)".
  void fillCompareBox(std::int64_t select = 0);
  // "Other nodes" and its label shown only while the Server Type's servers may form clusters.
  void showOtherNodes();
  // The family the Server Type box shows.
  const qxfamilies::ServerFamily& chosenFamily() const;
  // The kept run chosen in "Compare with" (none for "(none)" or a run gone from the store).
  std::optional<qxruns::Run> chosenRun();
  std::optional<qxscoring::Baseline> chosenBaseline();
  // Keeps the run that ended (the lifecycle's) and says where, or why not.
  void keepRun();
  // How long the server may leave the run's stall watch unanswered (loadtest/stall_watch.h): the
  // setting run/stallTimeoutSeconds of the tool's settings file, read at each run.
  static std::chrono::milliseconds stallTimeoutSetting();
  // Finishes the run's breakdown without blocking the window and shows it on the Time page.
  void finishBreakdown();

  std::unique_ptr<qxserverlink::Components> server_;
  std::unique_ptr<qxapp::WindowPortAdapter> port_;
  std::unique_ptr<qxloadtest::TestDriver> driver_;
  std::chrono::milliseconds startDelay_;
  bool runInProgress_ = false;
  bool runEnded_ = false;  // a run has ended: its drawing stays and takes a baseline chosen now
  bool closeDuringRun_ = false;  // the window was closed while a run was in progress
  bool closedDown_ = false;
  // The last successful Connect's settings, password included: the breakdown's source may log in
  // with them as the workers do.
  qxserverlink::ConnectSettings connectSettings_;
  qxclient::TlsSettings tls_;  // the TLS box's settings, given to the next Connect
  // The run from its start to its keeping; none between runs.
  std::unique_ptr<qxlifecycle::RunLifecycle> lifecycle_;
  std::optional<qxapp::ShownRun> shown_;  // the last run that ended, for "Save Report..."
};
