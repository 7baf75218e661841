// The window port: the small interface through which the test run driver talks to whatever shows
// the run (the Qt main window in qxtest, the console in qxbench, a recorder in tests).
// Implemented by the window; every call comes from the thread that runs the driver (the main
// thread).
#pragma once

#include <string>

#include "scoring/results_chart.h"

namespace qxloadtest {

// Pages of the page control, by index.
enum class Page { kScores = 0, kLogs = 1, kErrors = 2 };

// The application-wide cursor.
enum class Cursor { kDefault, kHourGlass, kSqlWait };

// Kind of a modal message box (its icon and standard caption).
enum class BoxKind { kConfirmation, kWarning, kError, kInformation };

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Page control.
  virtual void selectPage(Page page) = 0;

  // Progress indicator; it keeps its maximum and position while hidden.
  virtual void setProgressMaximum(int maximum) = 0;
  virtual void setProgressPosition(int position) = 0;
  virtual void setProgressVisible(bool visible) = 0;

  // Enabled states: "Run Test", the alias box, the "Max no Clients" box, "Abort".
  virtual void setRunTestEnabled(bool enabled) = 0;
  virtual void setAliasBoxEnabled(bool enabled) = 0;
  virtual void setClientCountEnabled(bool enabled) = 0;
  virtual void setAbortEnabled(bool enabled) = 0;

  // The "Max no Clients" value (1..100), read when a run starts and at every chart drawing.
  virtual int clientCount() const = 0;

  virtual void setCursor(Cursor cursor) = 0;

  // Modal box with Yes and No; returns true only for Yes. `text` may hold "\r\n".
  virtual bool askYesNo(BoxKind kind, const std::string& text) = 0;
  // The abort question (box_texts.h: kAbortQuestion) at the abort check after "Abort" was
  // pressed; true stops the run. Its own call, so that a window that can no longer ask (closed
  // during the run) answers it without looking at any text.
  virtual bool askAbort() = 0;
  // Modal box with one OK button.
  virtual void showMessage(BoxKind kind, const std::string& text) = 0;

  // Lets the window handle its pending events (this is where an "Abort" click is delivered).
  virtual void processEvents() = 0;

  // Memos: "Logs" (Memo1), "Errors" (errormemo), "Scores" (MemoScores). One call, one line.
  virtual void appendLog(const std::string& line) = 0;
  virtual void appendError(const std::string& line) = 0;
  virtual void appendScore(const std::string& line) = 0;
  virtual void clearScores() = 0;

  // The large score label (lblscore): caption and font colour.
  virtual void setScoreLabel(const std::string& text, qxscoring::Rgb color) = 0;

  // Replaces the chart's pane 0 with `model`, drawn once.
  virtual void drawChart(const qxscoring::ChartModel& model) = 0;
};

}  // namespace qxloadtest
