// The window side of the test run driver's window port: turns the driver's calls into changes
// of the window's controls it is given (PortWidgets), message boxes and the screen cursor. Owned
// by TForm23; main thread only.
#pragma once

#include "app/message_boxes.h"
#include "loadtest/box_texts.h"
#include "loadtest/window_port.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace qxchart {
class ChartView;
}

namespace qxapp {

class CircularProgress;
class ClampingSpinBox;

// The window's controls the driver changes, by their names in the window; `form` is the parent
// of the boxes.
struct PortWidgets {
  QWidget* form = nullptr;
  qxchart::ChartView* Chart = nullptr;
  QPushButton* BtnAbort = nullptr;
  ClampingSpinBox* AdvSpinEdit1 = nullptr;
  QPushButton* Test1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  CircularProgress* Progress = nullptr;
  QTabWidget* cxPageControl1 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPlainTextEdit* errormemo = nullptr;
  QLabel* lblscore = nullptr;
  QLabel* Label9 = nullptr;
  QPlainTextEdit* MemoScores = nullptr;
  int scoreX = 0;       // the score label's design place and font size, which it keeps when it
  int scorePixels = 0;  // fits
};

// The application-wide cursor: hourglass and SQL-wait replace the cursor everywhere, default
// restores the normal one.
void setScreenCursor(qxloadtest::Cursor cursor);
qxloadtest::Cursor screenCursor();

// Shows one of the tool's boxes (loadtest/box_texts.h) over `parent` and waits for the answer.
BoxAnswer showBox(QWidget* parent, const qxloadtest::BoxText& box);

class WindowPortAdapter : public qxloadtest::WindowPort {
 public:
  explicit WindowPortAdapter(PortWidgets widgets) : form_(widgets) {}

  // Once the window has been closed during a run, no box may appear: the run is stopped at its
  // next abort check (askAbort answers Yes), every other question No, OK boxes skipped.
  void setUnattended(bool on) { unattended_ = on; }
  bool unattended() const { return unattended_; }

  void selectPage(qxloadtest::Page page) override;
  void setProgressMaximum(int maximum) override;
  void setProgressPosition(int position) override;
  void setProgressVisible(bool visible) override;
  void setRunTestEnabled(bool enabled) override;
  void setAliasBoxEnabled(bool enabled) override;
  void setClientCountEnabled(bool enabled) override;
  void setAbortEnabled(bool enabled) override;
  int clientCount() const override;
  void setCursor(qxloadtest::Cursor cursor) override;
  bool askYesNo(qxloadtest::BoxKind kind, const std::string& text) override;
  bool askAbort() override;
  void showMessage(qxloadtest::BoxKind kind, const std::string& text) override;
  void processEvents() override;
  void appendLog(const std::string& line) override;
  void appendError(const std::string& line) override;
  void appendScore(const std::string& line) override;
  void clearScores() override;
  void setScoreLabel(const std::string& text, qxscoring::Rgb color) override;
  void drawChart(const qxscoring::ChartModel& model) override;

 private:
  // Places the score so that the progress spinner never covers it.
  void fitScore();

  PortWidgets form_;
  bool unattended_ = false;
};

}  // namespace qxapp
