// RunLifecycle: one run of the test plan from its start to its keeping, the same for every runner
// (the window, qxbench, the benches): the baseline drawn beside it, the time-breakdown recorder
// from the server family's source, the run's identity, the breakdown finished off the caller's
// thread, the run kept in the run store. Owned by its runner for one run; the runner's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "breakdown/classes.h"
#include "breakdown/source.h"
#include "loadtest/driver.h"
#include "runstore/run.h"
#include "runstore/store.h"
#include "scoring/draw_chart.h"
#include "serverlink/components.h"

namespace qxbreakdown {
class Recorder;
}
namespace qxserverlink {
class NodeWatch;
}

namespace qxlifecycle {

// What a runner asks of its run beyond the plan.
struct RunOptions {
  // Takes the time breakdown (qxbench --breakdown 0 does not).
  bool breakdown = true;
  // How often a sampling source samples (breakdown/source.h).
  std::chrono::milliseconds samplePeriod = qxbreakdown::kDefaultPeriod;
  // A kept run each drawing of this run shows beside it (the window's "Compare with").
  std::optional<qxscoring::Baseline> baseline;
};

// How the plan ended: the driver's outcome, or the exception that ended it.
struct PlanEnd {
  std::optional<qxloadtest::RunOutcome> outcome;  // none when `failure` ended it
  std::exception_ptr failure;
  bool declined() const { return outcome == qxloadtest::RunOutcome::kDeclined; }
};

// Where keep() put the run: its id in the store, or why the store did not take it.
struct KeptRun {
  std::int64_t id = 0;                      // 0: not kept
  std::optional<qxruns::StoreFault> fault;  // why not, by kind (runstore/store.h)
  std::string error;                        // and in words, naming the file
};

class RunLifecycle {
 public:
  // Starts a run on `server`, connected with `settings` and its alias prepared: notes the start
  // time and the server's version (asked now, while the server surely answers), makes the
  // recorder from settings.family's source with the run's login, alias and workers' pool (one
  // that cannot be made leaves the run without a breakdown: breakdownFailure() says why), and on
  // a cluster starts watching its nodes.
  RunLifecycle(qxserverlink::Components& server, const qxserverlink::ConnectSettings& settings,
               RunOptions options = {});
  ~RunLifecycle();
  RunLifecycle(const RunLifecycle&) = delete;
  RunLifecycle& operator=(const RunLifecycle&) = delete;

  // The recorder as the listener of the plan's scripts, for a runner that releases them itself
  // (bench/loadrun); null without one.
  qxloadtest::ScriptObserver* observer();

  // Runs the plan through `driver` (Test1Click) with the baseline and the recorder, then notes
  // its end on the run: the time, the outcome (or the failure's text), each cluster node lost,
  // what the driver holds (loadtest/kept_run.h: N, records, durations, the score it drew, the
  // stall, the machine) and where it ran (server type, address, name, TLS, alias). An exception
  // of the plan is returned, not rethrown: the runner shows or rethrows it once the run is kept.
  // A declined run ends here, with nothing to keep. Once.
  PlanEnd runPlan(qxloadtest::TestDriver& driver);

  // Finishes the breakdown and puts it on the run. The recorder's wait for the last script's
  // counters (a second on PostgreSQL) runs on a thread of its own; meanwhile `whileWaiting` is
  // called every few milliseconds (the window handles its events there), or without one the
  // caller waits. Its faults are notes of the breakdown, never the run's. Nothing without a
  // recorder.
  void finishBreakdown(const std::function<void()>& whileWaiting = {});

  // Whether the run had a recorder, and if not why ("not available: ..."; empty when the runner
  // asked for none).
  bool recorded() const { return recorder_ != nullptr; }
  const std::string& breakdownFailure() const { return breakdownFailure_; }
  // One entry per script that ended, in that order; empty until finishBreakdown().
  const std::vector<qxbreakdown::ScriptBreakdown>& breakdown() const { return breakdown_; }

  // The run as it will be kept; the runner adds what only it knows (qxbench's series) before
  // keep().
  qxruns::Run& run() { return run_; }

  // Keeps the run in the run store `file`. A store that cannot take it is the result's error;
  // the run stays here, to be shown or kept elsewhere.
  KeptRun keep(const std::filesystem::path& file);

 private:
  qxserverlink::Components& server_;
  const qxclient::TlsSettings tls_;  // what the run's connections were asked for
  std::optional<qxscoring::Baseline> baseline_;
  qxruns::Run run_;
  std::unique_ptr<qxbreakdown::Recorder> recorder_;
  std::string breakdownFailure_;
  std::vector<qxbreakdown::ScriptBreakdown> breakdown_;
  std::unique_ptr<qxserverlink::NodeWatch> nodeWatch_;
};

}  // namespace qxlifecycle
