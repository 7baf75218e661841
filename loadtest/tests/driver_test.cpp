// The test run driver against a recording window: runs that stop before any worker and the order
// of the driver's steps against a fake server port, then whole plans, abort, worker errors and a
// failed preparation against a real qxdb.
#include "loadtest/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "client/database_error.h"
#include "families/qxdb/catalogue_qxdb.h"
#include "loadtest/plan.h"
#include "loadtest/registry.h"
#include "loadtest/tests/connected_server.h"
#include "loadtest/tests/fake_server.h"
#include "loadtest/tests/recording_window.h"
#include "loadtest/worker_batch.h"
#include "logging/codesite.h"
#include "scripts/catalogue.h"
#include "scripts/prepare.h"
#include "tests/support/case_name.h"

namespace qxloadtest {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using std::chrono::milliseconds;

// Stands in for the driver's normal delay so that a run takes milliseconds per script. The log
// text does not follow it: the tests still expect "starting in 3 seconds" word for word.
constexpr milliseconds kShortDelay{20};

// Builds the line logged just before a worker is created, for level q (q clients), script r and
// client p. Several tests use it as a trigger, because it marks an exact point in the plan at
// which to click Abort or remove a table.
std::string frozen(int q, int r, int p) {
  return workerUid(q, r, p) + " - Application will be frozen (Not Responding) during test";
}

// Builds the run question as RecordingWindow records it, answer included. It is compared character
// for character, so the text must stay identical to the driver's. The minutes equal the progress
// maximum, 4 * SeriesSum(clients): 3 clients give 4 * (1 + 2 + 3) = 24.
std::string confirmation(int minutes, const char* answer) {
  return "ask: Tests will take approximatly " + std::to_string(minutes) +
         " minutes, during which time the Quillon server will be fully stressed and unusable."
         "\r\nDo you wish to continue ? -> " +
         answer;
}

// The window calls that follow a Yes to the run question, in order. "events" is where the window's
// onProcessEvents hook runs, so it is the first point at which an Abort click can arrive.
const std::vector<std::string> kStarted{"runTest: off",       "cursor: 2", "aliasBox: off",
                                        "clientCount: off",   "abort: on", "events",
                                        "progressVisible: on"};
// The window calls that end a run once it has started, whether it completes, aborts, stops on
// errors or throws. Tests compare them with the last four calls, so adding or removing an entry
// here means changing every "end() - 4" as well.
const std::vector<std::string> kReset{"page: 0", "abort: off", "progressVisible: off", "cursor: 0"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// '#' in a pattern stands for a number; everything else is literal.
bool matches(const std::string& text, const std::string& pattern) {
  std::string re;
  for (char c : pattern) {
    if (c == '#') {
      // Accepts an optional minus sign, digits with optional thousands commas and an optional
      // fraction, such as "7", "-3" or "1,234.5". A number without a leading digit, such as ".5",
      // does not match.
      re += "-?[0-9][0-9,]*(\\.[0-9]+)?";
    } else if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  // regex_match must consume the whole text, so extra characters before or after the pattern count
  // as a mismatch.
  return std::regex_match(text, std::regex(re));
}

// Compares line by line and reports each mismatch with its index. The size assertion comes first
// because the loop indexes both vectors by the same i. A failed ASSERT returns from this helper
// but not from the calling test, which goes on with its later checks.
void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& patterns) {
  ASSERT_EQ(actual.size(), patterns.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(matches(actual[i], patterns[i]))
        << "line " << i << ": " << actual[i] << "\n  expected: " << patterns[i];
  }
}

// ---- Runs that end before any worker is created ----

struct EarlyCase {
  const char* name;
  int clients;
  // Replies to the window's questions in the order they are asked: first the run question, then
  // the abort question if the run gets that far.
  std::deque<bool> answers;
  bool clickAbortAtStart;
  RunOutcome outcome;
  std::vector<std::string> calls;
};

class EarlyEnd : public ::testing::TestWithParam<EarlyCase> {};

// Compares the complete call list, not a selection. FakeServer writes its table steps into the
// same list, so a drop or recreate that should not happen would fail the comparison too. The empty
// registry and the zero paused count show that no worker was planned.
TEST_P(EarlyEnd, LeavesTheWindowAsTheRunRequires) {
  const EarlyCase& c = GetParam();
  RecordingWindow window;
  FakeServer server(window.calls, 0);  // nothing may reach it
  window.clients = c.clients;
  window.answers = c.answers;
  TestDriver driver(window, server, kShortDelay);
  // The hook is set after the driver is built because it captures it. It would click again at
  // every later round of events, so the single abort question in the expected calls also shows
  // that the run stops at the first one.
  if (c.clickAbortAtStart) window.onProcessEvents = [&] { driver.BtnAbortClick(); };
  EXPECT_EQ(driver.Test1Click(), c.outcome);
  EXPECT_EQ(window.calls, c.calls);
  EXPECT_EQ(driver.FClients().size(), 0u);
  EXPECT_EQ(driver.pausedWorkerCount(), 0u);
}

// Expected progress maxima are 4 * SeriesSum(clients): 100 clients give 4 * 5050 = 20200. A
// declined run ends at the question, with none of the kStarted or kReset calls; a confirmed one
// that is aborted at once has both.
INSTANTIATE_TEST_SUITE_P(
    Table, EarlyEnd,
    ::testing::Values(EarlyCase{"DeclinedKeepsLogsPageAndEnabledStates",
                                3,
                                {false},
                                false,
                                RunOutcome::kDeclined,
                                {"page: 1", "progressMax: 24", confirmation(24, "No")}},
                      EarlyCase{"HundredClientsAsksForTwentyThousandMinutes",
                                100,
                                {false},
                                false,
                                RunOutcome::kDeclined,
                                {"page: 1", "progressMax: 20200", confirmation(20200, "No")}},
                      EarlyCase{"AbortBeforeTheFirstWorker",
                                1,
                                {true, true},
                                true,
                                RunOutcome::kAborted,
                                concat({{"page: 1", "progressMax: 4", confirmation(4, "Yes")},
                                        kStarted,
                                        {"ask: Are you sure you want to abort the tests ? -> Yes",
                                         "log: User Aborted"},
                                        kReset})}),
    qxtestsupport::CaseName());

// ---- The order of the driver's steps, against a fake server port ----

// The server steps, the level ends, the chart drawings, an abort and the Errors lines of failed
// drops of a call list, in order.
std::vector<std::string> levelEnds(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (c.rfind("server: ", 0) == 0 || c == "chart" || c == "log: User Aborted" ||
        c.rfind("error: Deleting Table ", 0) == 0 ||
        (c.rfind("log: ", 0) == 0 && c.find(" Clients - Completed") != std::string::npos)) {
      out.push_back(c);
    }
  }
  return out;
}

struct OrderCase {
  const char* name;
  int clients;
  std::string failingWorker;  // the UID whose script fails; none when empty
  std::string failingDrop;    // the scratch table whose drop raises; none when empty
  std::string abortAfter;     // "Abort" is clicked once this Logs line is shown; none when empty
  RunOutcome outcome;         // what the run returns (a failed drop at a level's end throws)
  std::vector<std::string> steps;
};

class DriverOrder : public ::testing::TestWithParam<OrderCase> {};

// Runs the real driver and worker batch against in-memory sessions, then checks the order of
// server steps and window steps in their shared call list. The closing kReset check applies to
// every row, including the one where Test1Click throws.
TEST_P(DriverOrder, ServerStepsComeAtTheLevelsEnd) {
  const OrderCase& c = GetParam();
  RecordingWindow window;
  window.clients = c.clients;
  // Run: Yes; then the abort question: Yes, or draw the graphs after errors: No.
  window.answers = {true, !c.abortAfter.empty()};
  // Passing c.clients as the highest level gives every planned script of the run a prepared
  // result, so a worker fails only where the row asks for it.
  FakeServer server(window.calls, c.clients);
  // The fake backend looks scripts up by SQL text, not by worker UID. The plan is therefore walked
  // again over all levels to find the SQL belonging to that UID, and the failure is stored under
  // it.
  if (!c.failingWorker.empty()) {
    for (int q = 1; q <= c.clients; ++q)
      for (const auto& s : planLevel(qxfamilies::qxdb::SQLStrings(), q).scripts)
        for (const auto& w : s.workers)
          if (w.uid == c.failingWorker)
            server.backend->failures[w.sql] = {10021, "Unknown column name"};
  }
  if (!c.failingDrop.empty()) server.failDrop.insert(c.failingDrop);
  TestDriver driver(window, server, kShortDelay);
  if (!c.abortAfter.empty()) {
    // Looks at the newest log line each time the driver processes events, so the click lands right
    // after the chosen line and before later steps of the plan.
    window.onProcessEvents = [&] {
      if (!window.logs.empty() && window.logs.back() == c.abortAfter) driver.BtnAbortClick();
    };
  }

  // A failed drop has two outcomes. With no earlier error or abort, the exception from
  // FakeServer::dropTable leaves Test1Click. After a worker error it becomes one more line on the
  // Errors page and the remaining drops still go on, as the row with worker (2, 3, 1) shows.
  if (!c.failingDrop.empty() && c.failingWorker.empty() && c.abortAfter.empty()) {
    EXPECT_THROW(driver.Test1Click(), std::runtime_error);
  } else {
    EXPECT_EQ(driver.Test1Click(), c.outcome);
  }
  EXPECT_EQ(levelEnds(window.calls), c.steps);
  EXPECT_EQ(std::vector<std::string>(window.calls.end() - 4, window.calls.end()), kReset);
}

// Level 1 when nothing fails. The scratch table goes first, then SpeedTest is recreated, and only
// then are completion logged and the chart drawn. The two-client rows share it as their prefix
// because their special event happens at level 2.
const std::vector<std::string> kLevelOne{"server: drop speedtest1_1", "server: recreate SpeedTest",
                                         "log: 1 Clients - Completed", "chart"};

// Failures and aborts at level 2 still drop speedtest2_1 and speedtest2_2, but leave out the
// recreate, the completion line and the chart. The abort row clicks at script 3, after script 2
// has made both tables, and its "User Aborted" line comes before the drops.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverOrder,
    ::testing::Values(
        OrderCase{"TwoLevelsDropTheirTablesThenRecreateSpeedTestThenDraw", 2, "", "", "",
                  RunOutcome::kCompleted,
                  concat({kLevelOne,
                          {"server: drop speedtest2_1", "server: drop speedtest2_2",
                           "server: recreate SpeedTest", "log: 2 Clients - Completed", "chart"}})},
        OrderCase{"AWorkersErrorStopsTheRunThenItsLevelsTablesAreDropped", 2, workerUid(2, 2, 2),
                  "", "", RunOutcome::kStoppedOnErrors,
                  concat({kLevelOne, {"server: drop speedtest2_1", "server: drop speedtest2_2"}})},
        OrderCase{"ADropThatFailsAfterErrorsIsOneMoreErrorLine", 2, workerUid(2, 3, 1),
                  "speedtest2_1", "", RunOutcome::kStoppedOnErrors,
                  concat({kLevelOne,
                          {"server: drop speedtest2_1",
                           "error: Deleting Table speedtest2_1: cannot drop speedtest2_1",
                           "server: drop speedtest2_2"}})},
        OrderCase{"AnAbortDropsTheTablesItsLevelMadeSoFar", 2, "", "", frozen(2, 3, 1),
                  RunOutcome::kAborted,
                  concat({kLevelOne,
                          {"log: User Aborted", "server: drop speedtest2_1",
                           "server: drop speedtest2_2"}})},
        OrderCase{"AFailedDropLeavesSpeedTestAndTheChartAlone",
                  1,
                  "",
                  "speedtest1_1",
                  "",
                  RunOutcome::kCompleted,
                  {"server: drop speedtest1_1"}}),
    qxtestsupport::CaseName());

// Zero and negative counts give 0. For 100 the sum is 100 * 101 / 2 = 5050.
TEST(SeriesSum, SumsOneToN) {
  EXPECT_EQ(SeriesSum(0), 0);
  EXPECT_EQ(SeriesSum(-3), 0);
  EXPECT_EQ(SeriesSum(1), 1);
  EXPECT_EQ(SeriesSum(100), 5050);
}

// ---- Whole plans against a real qxdb ----

bool isSpeedtestTable(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower.rfind("speedtest", 0) == 0 && lower.find('_') != std::string::npos;
}

class CompletedRun : public ::testing::TestWithParam<int> {};

// Builds the expected log, progress and trace from the plan itself: levels q up to n, four scripts
// r per level, q clients p per script. Two clients therefore mean 4 * (1 + 2) = 12 workers, and
// the loops must keep this nesting because the order of the lines and records is checked.
TEST_P(CompletedRun, FollowsThePlanLevelByLevel) {
  const int n = GetParam();
  ConnectedServer s;
  // Fixes how numbers are written in the log, so that the '#' patterns do not depend on the locale
  // of the machine.
  qxlog::setNumberLocale(std::locale::classic());
  qxlog::LogCapture capture;
  RecordingWindow window;
  window.clients = n;
  TestDriver driver(window, s.server, kShortDelay);

  ASSERT_EQ(driver.Test1Click(), RunOutcome::kCompleted);

  // The Logs page, line for line.
  std::vector<std::string> logs;
  std::vector<int> positions;
  std::vector<std::string> mainTrace;
  std::vector<std::string> resultLines;
  for (int q = 1; q <= n; ++q) {
    for (int r = 1; r <= 4; ++r) {
      for (int p = 1; p <= q; ++p) {
        logs.push_back(frozen(q, r, p));
        // The position is expected once per client and is r * q, not a running total. For n = 2
        // the list is 1, 2, 3, 4 at level 1 and then 2, 2, 4, 4, 6, 6, 8, 8 at level 2.
        positions.push_back(r * q);
        resultLines.push_back(workerUid(q, r, p) + " : #");
      }
      logs.insert(logs.end(),
                  {"threads created, starting in 3 seconds", "All Started", "All Finished"});
      mainTrace.insert(mainTrace.end(),
                       {"threads created, starting in 3 seconds", "All Started", "All Finished"});
    }
    logs.push_back(std::to_string(q) + " Clients - Completed");
    // resultLines is not cleared between levels, since each level lists the results of the earlier
    // ones again: 4 lines after level 1 and 12 after level 2.
    logs.insert(logs.end(), resultLines.begin(), resultLines.end());  // every record so far
    for (int p = 1; p <= q; ++p)
      mainTrace.push_back("Deleting Table = speedtest" + std::to_string(q) + "_" +
                          std::to_string(p));
    // Level 1 is followed by 4 average lines and level 2 by 8, each group after that level's
    // drops.
    for (int g = 0; g < 4 * q; ++g) mainTrace.push_back("average = #");
  }
  // The duration lines come together after the last level, not at the end of each one. The aborted
  // run below checks that it has none.
  for (int q = 1; q <= n; ++q)
    logs.push_back("Total Clients: " + std::to_string(q) + ", Duration: # secs");
  expectLines(window.logs, logs);
  EXPECT_EQ(window.progressMaximum, SeriesSum(n) * 4);
  EXPECT_EQ(window.progressPositions, positions);
  EXPECT_TRUE(window.errors.empty());
  EXPECT_EQ(window.scores.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(std::vector<std::string>(window.calls.end() - 4, window.calls.end()), kReset);
  // The Run button is switched off at the start and must not come back on, even after a completed
  // run.
  EXPECT_EQ(std::count(window.calls.begin(), window.calls.end(), "runTest: on"), 0);
  EXPECT_EQ(driver.durations().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(window.chart.series.size(), 4u);
  // Each series holds one point more than there are levels: 2 points for one client, 3 for two.
  EXPECT_EQ(window.chart.series[0].points.size(), static_cast<std::size_t>(n + 1));

  // Records in planning order, each with a result and no error.
  const std::vector<TClient> records = driver.FClients().snapshot();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(SeriesSum(n) * 4));
  std::size_t i = 0;
  for (int q = 1; q <= n; ++q)
    for (int r = 1; r <= 4; ++r)
      for (int p = 1; p <= q; ++p, ++i) {
        EXPECT_EQ(records[i].Host, workerUid(q, r, p));
        EXPECT_EQ(std::tie(records[i].Pass, records[i].Test, records[i].Thread), std::tie(q, r, p));
        EXPECT_TRUE(records[i].Error.empty()) << records[i].Error;
        EXPECT_GE(records[i].Time, 0);
      }
  EXPECT_GT(records[0].Time, 0);  // the processor loop takes measurable time

  // The main thread's trace, and each worker's own in its order.
  std::vector<std::string> mainTexts;
  std::map<std::string, std::vector<std::string>> perWorker;
  // Captured messages carry the id of the thread that wrote them. Worker threads interleave
  // freely, so only the main thread's messages can be compared as one list; the others are sorted
  // by worker first.
  const auto main = static_cast<std::uint64_t>(::gettid());
  for (const auto& m : capture.messages()) {
    if (m.thread == main) {
      mainTexts.push_back(m.text);
      continue;
    }
    for (const TClient& c : records) {
      // A worker's message either ends with its UID or has " = " right after it. The size test
      // comes first because the subtraction in compare would wrap around for a text shorter than
      // the UID.
      if (m.text.size() >= c.Host.size() &&
          (m.text.compare(m.text.size() - c.Host.size(), std::string::npos, c.Host) == 0 ||
           m.text.find(c.Host + " = ") != std::string::npos)) {
        perWorker[c.Host].push_back(m.text);
      }
    }
  }
  expectLines(mainTexts, mainTrace);
  for (const TClient& c : records) {
    expectLines(perWorker[c.Host],
                {"Connecting to Database: " + c.Host, "Connected to Database: " + c.Host,
                 "Go: " + c.Host, "Close Session" + c.Host, "Result " + c.Host + " = #",
                 "TSQLThread Runtime" + c.Host + " = #"});
  }

  // Scratch tables dropped; SpeedTest re-created empty.
  const std::vector<std::string> tables = s.tables();
  // Reads the table list from the server itself, so it checks the real effect of the drops and not
  // just the driver's trace of them.
  EXPECT_EQ(std::count_if(tables.begin(), tables.end(), isSpeedtestTable), 0)
      << ::testing::PrintToString(tables);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "SpeedTest"), 1);

  // A kept run chosen after the run is drawn beside it at once, on the chart and on each score
  // line, and "(none)" takes it away again; the Logs page keeps what the run wrote.
  const std::vector<std::string> runLogs = window.logs;
  const std::vector<std::string> runScores = window.scores;
  const std::string runLabel = window.label;
  // The comparison run is made from this run's own records, so no stored file is needed. Its four
  // series are appended after the run's four, which puts the first of them at index 4.
  driver.showBaseline(qxscoring::baselineOf(records));
  ASSERT_EQ(window.chart.series.size(), 8u);
  EXPECT_EQ(window.chart.series[4].legendText, "Processor Test (baseline)");
  ASSERT_EQ(window.scores.size(), runScores.size());
  for (std::size_t k = 0; k < runScores.size(); ++k)
    EXPECT_EQ(window.scores[k].rfind(runScores[k] + " (baseline ", 0), 0u) << window.scores[k];
  EXPECT_EQ(window.label, runLabel);
  EXPECT_EQ(window.logs, runLogs);
  driver.showBaseline(std::nullopt);
  EXPECT_EQ(window.chart.series.size(), 4u);
  EXPECT_EQ(window.scores, runScores);
  EXPECT_EQ(window.logs, runLogs);
}

INSTANTIATE_TEST_SUITE_P(Clients, CompletedRun, ::testing::Values(1, 2), [](const auto& info) {
  return std::to_string(info.param) + (info.param == 1 ? "Client" : "Clients");
});

// Clicks Abort twice in one run to cover both answers. After the No, level 1 must still complete;
// after the Yes, the worker already created for level 2 is never released and is counted as
// paused.
TEST(AbortedRun, DeclinedGoesOnAndConfirmedLeavesThePlannedWorkerPaused) {
  ConnectedServer s;
  RecordingWindow window;
  window.clients = 2;
  window.answers = {true, false, true};  // run: Yes; first abort: No; second abort: Yes
  TestDriver driver(window, s.server, kShortDelay);
  std::vector<std::string> triggers{frozen(1, 1, 1), frozen(2, 1, 1)};
  window.onProcessEvents = [&] {
    if (!triggers.empty() && !window.logs.empty() && window.logs.back() == triggers.front()) {
      // The trigger is removed before the click, so further rounds of events with the same last
      // log line cannot click again. This keeps the number of abort questions at exactly two.
      triggers.erase(triggers.begin());
      driver.BtnAbortClick();
    }
  };

  EXPECT_EQ(driver.Test1Click(), RunOutcome::kAborted);
  EXPECT_EQ(window.logs.back(), "User Aborted");
  EXPECT_NE(std::find(window.logs.begin(), window.logs.end(), "1 Clients - Completed"),
            window.logs.end());
  EXPECT_EQ(std::count_if(window.logs.begin(), window.logs.end(),
                          [](const std::string& l) { return l.rfind("Total Clients: ", 0) == 0; }),
            0);
  EXPECT_EQ(std::count_if(window.calls.begin(), window.calls.end(),
                          [](const std::string& c) {
                            return c.rfind("ask: Are you sure you want to abort the tests ?", 0) ==
                                   0;
                          }),
            2);
  EXPECT_EQ(std::vector<std::string>(window.calls.end() - 4, window.calls.end()), kReset);
  EXPECT_EQ(driver.FClients().size(), 5u);  // level 1's four, then client 1 of level 2
  EXPECT_EQ(driver.pausedWorkerCount(), 1u);
}

// A worker the batch let go of (an abort left it paused) may still fail later, e.g. when the
// server goes while it connects; by then its registry may be cleared or gone, so its error
// must not reach it.
TEST(AbandonedWorker, ReportsNothingAfterTheBatchLetsGo) {
  ConnectedServer s;
  ClientRegistry registry;
  const std::string uid = workerUid(1, 1, 1);
  registry.Add(TClient(uid, 1, 1, 1));
  std::vector<std::shared_ptr<WorkerLink>> links;
  {
    WorkerBatch batch;
    batch.create(planWorker(qxfamilies::qxdb::SQLStrings(), 1, 1, 1), s.server.workerSessions(),
                 s.server.alias(), registry);
    links = batch.take();
  }
  // The server must be gone before the gate opens; otherwise the worker could finish normally and
  // the test would show nothing about errors.
  s.qxdb.kill9();
  links[0]->gate->setPaused(false);  // released after all: its query meets the lost server
  // Waits for the thread to end before the registry is read, so a late error report could not slip
  // in after the check.
  ASSERT_TRUE(qxclient::ThreadHandle::waitForAll({links[0]->handle}));
  EXPECT_EQ(registry.snapshot().at(0).Error, "");
}

// Follows one worker error through the Errors page, the log, the question about the graphs, the
// records and the trace. Script 3 fails, so the fourth script is never planned and three records
// and three chart series remain.
TEST(StoppedRun, ListsTheWorkersErrorAndDrawsOnYes) {
  ConnectedServer s;
  qxlog::LogCapture capture;
  RecordingWindow window;
  window.clients = 1;
  window.answers = {true, true};  // run: Yes; draw the graphs: Yes
  TestDriver driver(window, s.server, kShortDelay);
  // The table that "Disk cache" reads vanishes just before its worker is planned.
  window.onProcessEvents = [&] {
    if (!window.logs.empty() && window.logs.back() == frozen(1, 3, 1)) {
      // Script 3 reads the table that script 2 filled. Deleting it at this log line lets the first
      // two scripts succeed and makes exactly this worker fail with a real server error.
      s.server.nxDatabase1().deleteTable("speedtest1_1");
    }
  };

  EXPECT_EQ(driver.Test1Click(), RunOutcome::kStoppedOnErrors);
  const std::string uid = workerUid(1, 3, 1);
  ASSERT_EQ(window.errors.size(), 1u);
  EXPECT_EQ(window.errors[0].rfind(uid + ": ", 0), 0u) << window.errors[0];
  // The two extra characters are the ": " after the UID, so this requires some error text behind
  // it.
  EXPECT_GT(window.errors[0].size(), uid.size() + 2);
  const auto finished = std::find(window.logs.begin(), window.logs.end(), uid + " - Error");
  ASSERT_NE(finished, window.logs.end());
  EXPECT_EQ(*(finished - 1), "All Finished");
  // The distance counts the error line itself plus one result line for each of the three records.
  EXPECT_EQ(window.logs.end() - finished, 4);  // then the three records' result lines
  EXPECT_NE(std::find(window.calls.begin(), window.calls.end(),
                      "ask: Errors occured, check logs for more info.\r\nDo you want to attempt "
                      "to draw the graphs ? -> Yes"),
            window.calls.end());
  EXPECT_EQ(window.chart.series.size(), 3u);
  EXPECT_EQ(window.scores.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(window.calls.end() - 4, window.calls.end()), kReset);
  const std::vector<TClient> records = driver.FClients().snapshot();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].Time, 0);
  EXPECT_FALSE(records[2].Error.empty());

  std::vector<std::string> trace;
  // Keeps messages that name the worker, plus the "Error = " and "Generating SQL = " ones, which
  // are matched by prefix.
  for (const auto& m : capture.texts()) {
    if (m.find(uid) != std::string::npos || m.rfind("Error = ", 0) == 0 ||
        m.rfind("Generating SQL = ", 0) == 0) {
      trace.push_back(m);
    }
  }
  expectLines(std::vector<std::string>(trace.begin(), trace.begin() + 3),
              {"Connecting to Database: " + uid, "Connected to Database: " + uid, "Go: " + uid});
  EXPECT_EQ(trace[3].rfind("Error = ", 0), 0u);
  // Compared by prefix and not through expectLines, because the '#' here is a literal character of
  // the SQL and a pattern would read it as a number.
  EXPECT_EQ(trace[4].rfind("Generating SQL = #T 300000;\r\n", 0), 0u);
  EXPECT_EQ(trace[5].rfind("TSQLThread Runtime" + uid + " = ", 0), 0u);
  // Exactly six messages means the failed worker wrote neither the "Close Session" nor the
  // "Result" line that a successful one writes.
  EXPECT_EQ(trace.size(), 6u);
}

// Kills the server under a running worker. The run must still return, with one error line and no
// worker left paused. Since the graphs are declined, the worker's error stays the last log line
// and no result lines follow it.
TEST(StoppedRun, ALostServerStopsTheRunAndEveryWorkerEnds) {
  ConnectedServer s;
  RecordingWindow window;
  window.clients = 1;
  window.answers = {true, false};  // run: Yes; draw the graphs: No
  TestDriver driver(window, s.server, kShortDelay);
  // The server dies while the first script's worker runs.
  bool killed = false;
  // Killing from the log hook at "All Started" ensures that the worker has been released. The flag
  // limits the kill to the first such line.
  window.onLog = [&](const std::string& line) {
    if (line == "All Started" && !killed) {
      killed = true;
      s.qxdb.kill9();
    }
  };

  EXPECT_EQ(driver.Test1Click(), RunOutcome::kStoppedOnErrors);
  ASSERT_EQ(window.errors.size(), 1u);
  EXPECT_EQ(window.errors[0].rfind(workerUid(1, 1, 1) + ": ", 0), 0u) << window.errors[0];
  EXPECT_EQ(window.logs.back(), workerUid(1, 1, 1) + " - Error");
  EXPECT_EQ(std::count(window.calls.begin(), window.calls.end(), "chart"), 0);
  EXPECT_EQ(std::vector<std::string>(window.calls.end() - 4, window.calls.end()), kReset);
  EXPECT_EQ(driver.pausedWorkerCount(), 0u);
}

// Covers a failure while a worker is being created, before any script runs. It is not turned into
// an error line: the DatabaseError leaves Test1Click, yet the window is still reset first. The
// "frozen" line is already in the log because it is written ahead of the creation.
TEST(FailedRun, AWorkerThatCannotBePreparedEndsTheRunWithItsException) {
  qxtestsupport::QxdbOptions options;
  options.maxSessions = 1;  // the window's own session takes the only one
  ConnectedServer s(options);
  RecordingWindow window;
  TestDriver driver(window, s.server, kShortDelay);
  EXPECT_THROW(driver.Test1Click(), qxclient::DatabaseError);
  EXPECT_EQ(std::vector<std::string>(window.calls.end() - 4, window.calls.end()), kReset);
  EXPECT_EQ(driver.FClients().size(), 1u);  // the record is added before the worker
  EXPECT_EQ(window.logs.back(), frozen(1, 1, 1));
}

}  // namespace
}  // namespace qxloadtest
