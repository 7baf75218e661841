// The test run driver: "Run Test" (Test1Click), "Abort" (BtnAbortClick), the scratch-table drop
// (DeleteTable) and the chart drawing (DrawChart), written against two ports, the window's and
// the server's, so that the window and qxbench share it and tests can stand in for either.
// Owned by the window (or qxbench); every method runs in the main thread. Workers touch only the
// registry (FClients), under its lock; the driver calls the window with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loadtest/plan.h"
#include "loadtest/registry.h"
#include "loadtest/script_observer.h"
#include "loadtest/server_port.h"
#include "loadtest/stall_watch.h"
#include "loadtest/window_port.h"
#include "scoring/draw_chart.h"

namespace qxloadtest {

class WorkerLink;

// The error of every worker whose statement a stall abandoned: the server stopped answering,
// and for how long.
std::string stalledServerText(std::chrono::milliseconds silence, std::chrono::milliseconds timeout);

// 1 + 2 + ... + aNumber (0 for aNumber <= 0), 32-bit.
std::int32_t SeriesSum(std::int32_t aNumber);

// How a run ended (a run that fails with an exception ends by throwing it, after the reset).
enum class RunOutcome { kDeclined, kCompleted, kAborted, kStoppedOnErrors };

// A completed load level's duration.
struct LevelDuration {
  int clients = 0;
  std::int64_t seconds = 0;  // whole seconds, truncated
};

class TestDriver {
 public:
  // `server` must be connected with an alias prepared before Test1Click. `startDelay` is the
  // pause before each script's release (tests pass a short one).
  TestDriver(WindowPort& window, ServerPort& server,
             std::chrono::milliseconds startDelay = kStartDelay);
  ~TestDriver();
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

  // Runs the whole plan for 1..window.clientCount() clients. Returns how it ended; an exception
  // from a step passes through after the reset (page, Abort, progress, cursor). A run left early
  // (worker errors, an abort, an exception) drops its level's worker tables on the way out, after
  // the error box and the chart; a drop that fails is one more line on the Errors page.
  RunOutcome Test1Click();

  // "Abort": only sets Fabort; the run asks at its next abort check.
  void BtnAbortClick() { Fabort = true; }

  // Drops every table of `TableList` in order, logging "Deleting Table" for each; a missing
  // table is no error, every other failure raises.
  void DeleteTable(const std::vector<std::string>& TableList);

  // Rebuilds the chart, the Scores page, the Logs result lines and the score label from FClients.
  void DrawChart();

  // A kept run that each drawing shows beside this run (scoring/draw_chart.h: addBaseline);
  // none draws exactly what the run alone gives.
  void setBaseline(std::optional<qxscoring::Baseline> baseline) { baseline_ = std::move(baseline); }
  // Divides the scripts' loop counts by `divisor` (scaleLoops, plan.h): a short plan for tests and
  // a first try; 1 or less, the plan's full work (the default).
  void setWorkDivisor(long divisor) { workDivisor_ = divisor; }
  long workDivisor() const { return workDivisor_; }

  // After a run: sets the baseline and draws the chart, the Scores page and the score label
  // again from FClients with it beside the run (none: the run alone), at once; the Logs page
  // keeps what the run wrote.
  void showBaseline(std::optional<qxscoring::Baseline> baseline);

  ClientRegistry& FClients() { return clients_; }
  const std::vector<std::string>& FDurationList() const { return durationList_; }
  // The durations of the completed levels of the last run, as numbers.
  const std::vector<LevelDuration>& durations() const { return durations_; }
  // The last run's N (the window's client count when it started); 0 before the first run.
  int clients() const { return runClients_; }
  // The overall score the last run's last drawing computed (the score label's text); empty when
  // the run drew nothing (it ended before its first level did). A run keeps this, never a
  // widget's text: a label still shows an earlier run's score when this one drew none.
  const std::string& drawnScore() const { return drawnScore_; }

  // Workers created but never released (an abort or a failure left them paused). They stay
  // paused until the process ends; their threads are detached, so exiting is safe.
  std::size_t pausedWorkerCount() const;

  bool Fabort = false;

  // Told about each script's release and end from the next run on; null: nobody (the default).
  void setScriptObserver(ScriptObserver* observer) { observer_ = observer; }

  // How long the server may leave the run's stall watch unanswered before the run counts it as
  // stalled (loadtest/stall_watch.h), from the next run on; zero: no watch.
  void setStallTimeout(std::chrono::milliseconds timeout) { stallTimeout_ = timeout; }
  std::chrono::milliseconds stallTimeout() const { return stallTimeout_; }
  // The stall of the last run, if the server stopped answering during it.
  const std::optional<Stall>& stall() const { return stall_; }

 private:
  // DrawChart's work; the result lines go to the Logs page only when `withLogLines`.
  void draw(bool withLogLines);
  // Drops the tables of a level that a run leaves early (errors, abort, an exception); a drop that
  // fails is one more line on the Errors page and the others are still tried.
  void dropAfterEarlyStop(const std::vector<std::string>& TableList) noexcept;
  void appendErrorLine(const std::string& line) noexcept;

  WindowPort& window_;
  ServerPort& server_;
  std::chrono::milliseconds startDelay_;
  ScriptObserver* observer_ = nullptr;
  std::chrono::milliseconds stallTimeout_ = kDefaultStallTimeout;
  std::optional<Stall> stall_;
  ClientRegistry clients_;
  std::vector<std::string> durationList_;
  std::vector<LevelDuration> durations_;
  int runClients_ = 0;
  std::string drawnScore_;
  std::optional<qxscoring::Baseline> baseline_;
  long workDivisor_ = 1;
  // Workers a run left paused (abort or failure while planning a script).
  std::vector<std::shared_ptr<WorkerLink>> abandoned_;
};

}  // namespace qxloadtest
