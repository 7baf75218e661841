// The test run driver. Steps, texts and message-processing points follow the product's order
// exactly: an "Abort" click is only seen where the window processes its events.
#include "loadtest/driver.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "loadtest/box_texts.h"
#include "loadtest/plan.h"
#include "loadtest/worker_batch.h"
#include "logging/codesite.h"
#include "scoring/draw_chart.h"
#include "scripts/catalogue.h"

namespace qxloadtest {

using qxlog::CodeSite;

namespace {

// Level durations are elapsed time: a wall-clock step during a run must not enter them.
std::int64_t elapsedMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The reset that every way out of a started run goes through.
class RunReset {
 public:
  explicit RunReset(WindowPort& window) : window_(window) {}
  ~RunReset() {
    try {
      window_.selectPage(Page::kScores);
      window_.setAbortEnabled(false);
      window_.setProgressVisible(false);
      window_.setCursor(Cursor::kDefault);
    } catch (...) {
      // The run's own outcome (or exception) is what the caller must see.
    }
  }
  RunReset(const RunReset&) = delete;
  RunReset& operator=(const RunReset&) = delete;

 private:
  WindowPort& window_;
};

// The earliest stall any of the watches declared.
std::optional<Stall> firstStall(const std::vector<std::unique_ptr<StallWatch>>& watches) {
  std::optional<Stall> first;
  for (const auto& watch : watches) {
    const std::optional<Stall> s = watch->stall();
    if (s && (!first || s->at < first->at)) first = s;
  }
  return first;
}

}  // namespace

std::string stalledServerText(std::chrono::milliseconds silence,
                              std::chrono::milliseconds timeout) {
  return fmt::format(
      "The server stopped answering: no answer for {:.1f} s (stall time-out {:.0f} s); the "
      "statement was abandoned.",
      static_cast<double>(silence.count()) / 1000, static_cast<double>(timeout.count()) / 1000);
}

std::int32_t SeriesSum(std::int32_t aNumber) {
  std::int32_t sum = 0;
  for (std::int32_t i = 1; i <= aNumber; ++i) sum += i;
  return sum;
}

TestDriver::TestDriver(WindowPort& window, ServerPort& server, std::chrono::milliseconds startDelay)
    : window_(window), server_(server), startDelay_(startDelay) {}

TestDriver::~TestDriver() = default;

std::size_t TestDriver::pausedWorkerCount() const {
  std::size_t n = 0;
  for (const auto& link : abandoned_) {
    if (!link->handle.ended()) ++n;
  }
  return n;
}

RunOutcome TestDriver::Test1Click() {
  // The texts of the connected server's kind; names and order are the same for every kind.
  const std::vector<qxscripts::Script>& scripts = server_.scripts();
  const int maxClients = window_.clientCount();
  const int scriptCount = static_cast<int>(scripts.size());

  window_.selectPage(Page::kLogs);
  window_.setProgressMaximum(SeriesSum(maxClients) * scriptCount);
  WorkerBatch ThreadList;  // the current script's workers, with what waits on their end
  std::vector<std::string> TablesToDelete;
  durationList_.clear();
  durations_.clear();
  runClients_ = maxClients;
  drawnScore_.clear();

  if (!window_.askYesNo(
          boxes::kRunConfirmation.kind,
          fmt::format(fmt::runtime(boxes::kRunConfirmation.text), SeriesSum(maxClients) * 4))) {
    return RunOutcome::kDeclined;
  }

  RunReset reset(window_);
  stall_.reset();
  // A stall watch on each node, armed for the whole run: a server that stops answering while the
  // workers or the driver wait on it has every statement on it abandoned, so that every wait
  // ends.
  std::vector<std::unique_ptr<StallWatch>> watches;
  struct KeepStall {
    std::vector<std::unique_ptr<StallWatch>>& watches;
    std::optional<Stall>& out;
    ~KeepStall() { out = firstStall(watches); }
  } keepStall{watches, stall_};
  // Workers created for the script being planned stay paused when the run is left early.
  auto abandonPlanned = [&] {
    for (auto& link : ThreadList.take()) abandoned_.push_back(std::move(link));
  };
  // A run left early drops its level's worker tables too, once, after what it shows the operator:
  // they are the tool's own scratch, and on a full disk they are what keeps it full.
  bool levelTablesDropped = false;
  auto dropLeftTables = [&] {
    if (!levelTablesDropped) dropAfterEarlyStop(TablesToDelete);
    levelTablesDropped = true;
  };

  try {
    window_.setRunTestEnabled(false);
    window_.setCursor(Cursor::kSqlWait);
    window_.setAliasBoxEnabled(false);
    window_.setClientCountEnabled(false);
    window_.setAbortEnabled(true);
    window_.processEvents();
    window_.setProgressVisible(true);
    const std::size_t nodes = stallTimeout_.count() > 0 ? server_.nodeCount() : 0;
    for (std::size_t node = 0; node < nodes; ++node) {
      watches.push_back(std::make_unique<StallWatch>(
          [this, node](std::uint32_t ms) { return server_.openWatchConnectionTo(node, ms); },
          stallTimeout_));
    }
    for (std::size_t node = 0; node < watches.size(); ++node) {
      const std::string off = watches[node]->started();
      if (!off.empty()) {
        const std::string note =
            nodes == 1 ? "Stall watch off for this run: " + off
                       : fmt::format("Stall watch of node {} off for this run: {}", node + 1, off);
        window_.appendLog(note);
        CodeSite.Send(note);
      }
      // A node that stopped answering has the statements of the workers it serves abandoned;
      // the others' go on.
      std::function<bool(int)> served;
      if (nodes > 1)
        served = [this, node](int client) { return server_.workerNode(client) == node; };
      watches[node]->arm([this, &ThreadList, node, served](std::chrono::milliseconds silence) {
        const std::string reason = stalledServerText(silence, stallTimeout_);
        CodeSite.Send("Server stalled", reason);
        ThreadList.abandon(reason, served);
        if (observer_) observer_->serverStalled();
        server_.abandonNodeRequests(node);
      });
    }

    for (int q = 1; q <= maxClients; ++q) {
      TablesToDelete.clear();
      levelTablesDropped = false;
      const std::int64_t startTime = elapsedMicros();
      for (int r = 1; r <= scriptCount; ++r) {
        ThreadList.take();
        std::string uid;
        bool stalledWhileCreating = false;
        for (int p = 1; p <= q && !stalledWhileCreating; ++p) {
          if (Fabort) {
            if (window_.askAbort()) {
              window_.appendLog("User Aborted");
              abandonPlanned();
              dropLeftTables();
              return RunOutcome::kAborted;
            }
            Fabort = false;
          }
          PlannedWorker worker = planWorker(scripts, q, r, p);
          if (workDivisor_ > 1) worker.sql = scaleLoops(std::move(worker.sql), workDivisor_);
          uid = worker.uid;
          noteTable(TablesToDelete, worker);
          window_.setProgressPosition(r * q);
          window_.appendLog(uid + " - Application will be frozen (Not Responding) during test");
          window_.processEvents();
          clients_.Add(TClient(uid, r, q, p));
          if (worker.starts) {
            try {
              ThreadList.create(worker, server_.workerSessionsFor(worker.client), server_.alias(),
                                clients_);
            } catch (...) {
              // The server stopped answering while the worker connected: the stall abandoned
              // its connection, and the worker's error is the stall's, as every other worker's.
              const std::optional<Stall> stalled = firstStall(watches);
              if (!stalled) throw;
              clients_.OnThreadError(stalledServerText(stalled->silence, stallTimeout_), uid);
              stalledWhileCreating = true;
            }
          }
        }

        if (stalledWhileCreating) {
          // The workers created before it have their connections closed: released, each ends
          // at once with the stall's error, and none is left waiting.
          ThreadList.releaseAll();
          ThreadList.waitAll();
          ThreadList.take();
        } else {
          window_.appendLog("threads created, starting in 3 seconds");
          CodeSite.Send("threads created, starting in 3 seconds");
          std::this_thread::sleep_for(startDelay_);  // the window processes nothing meanwhile

          if (observer_) observer_->scriptReleasing(q, r);
          // A worker that already ended has a terminated gate: releasing it does nothing.
          ThreadList.releaseAll();
          window_.appendLog("All Started");
          CodeSite.Send("All Started");

          if (!ThreadList.waitAll()) {
            CodeSite.Send("WaitForMultipleObjects Error", std::strerror(EINVAL));
          }
          // Every worker of the script has ended.
          const std::vector<WorkerSpan> spans =
              observer_ ? ThreadList.spans() : std::vector<WorkerSpan>{};
          ThreadList.take();
          if (observer_)
            observer_->scriptEnded(q, r, scripts[static_cast<std::size_t>(r - 1)].name, spans);
          CodeSite.Send("All Finished");
          window_.appendLog("All Finished");
        }

        if (clients_.CheckErrors(window_)) {
          window_.appendLog(uid + " - Error");
          if (window_.askYesNo(boxes::kErrorsQuestion.kind, boxes::kErrorsQuestion.text)) {
            DrawChart();
          }
          dropLeftTables();
          return RunOutcome::kStoppedOnErrors;
        }
      }

      levelTablesDropped = true;  // failed or not, this drop is the level's one attempt
      DeleteTable(TablesToDelete);
      const std::int64_t seconds = (elapsedMicros() - startTime) / 1000000;
      durationList_.push_back(fmt::format("Total Clients: {}, Duration: {} secs", q, seconds));
      durations_.push_back(LevelDuration{q, seconds});
      server_.recreateSharedTable();
      window_.appendLog(fmt::format("{} Clients - Completed", q));
      window_.processEvents();
      DrawChart();
      window_.processEvents();
    }

    for (const std::string& line : durationList_) window_.appendLog(line);
    for (auto& watch : watches) watch->disarm();
    return RunOutcome::kCompleted;
  } catch (...) {
    abandonPlanned();
    dropLeftTables();
    throw;
  }
}

void TestDriver::dropAfterEarlyStop(const std::vector<std::string>& TableList) noexcept {
  for (const std::string& name : TableList) {
    try {
      CodeSite.Send("Deleting Table", name);
      server_.dropTable(name);
    } catch (const std::exception& e) {
      appendErrorLine("Deleting Table " + name + ": " + e.what());
    } catch (...) {
      appendErrorLine("Deleting Table " + name + ": an exception of an unknown type");
    }
  }
}

void TestDriver::appendErrorLine(const std::string& line) noexcept {
  try {
    window_.appendError(line);
  } catch (...) {
    // The run is already ending on its own outcome; a window that cannot show one more error
    // line has nothing better to do with it.
  }
}

void TestDriver::DeleteTable(const std::vector<std::string>& TableList) {
  for (const std::string& name : TableList) {
    CodeSite.Send("Deleting Table", name);
    server_.dropTable(name);
  }
}

void TestDriver::DrawChart() {
  draw(true);
}

void TestDriver::showBaseline(std::optional<qxscoring::Baseline> baseline) {
  baseline_ = std::move(baseline);
  draw(false);
}

void TestDriver::draw(bool withLogLines) {
  std::vector<std::string> names;
  for (const auto& s : server_.scripts()) names.push_back(s.name);
  const int maxClients = window_.clientCount();

  window_.clearScores();
  // Computed from a copy: the window is called with no lock held, so an event it handles
  // meanwhile may read the registry.
  qxscoring::Drawing drawing =
      qxscoring::computeDrawing(clients_.snapshot(), names, maxClients, qxlog::numberLocale());
  if (baseline_) qxscoring::addBaseline(drawing, *baseline_);
  for (long double average : drawing.averages) CodeSite.Send("average", average, 2);
  window_.drawChart(drawing.chart);
  for (const std::string& line : drawing.scoreLines) window_.appendScore(line);
  if (withLogLines)
    for (const std::string& line : drawing.logLines) window_.appendLog(line);
  drawnScore_ = drawing.labelText;
  window_.setScoreLabel(drawing.labelText, drawing.labelColor);
}

}  // namespace qxloadtest
