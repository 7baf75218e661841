// TSQLThread against a real qxdb: one outcome per worker, in its own thread, with the exact
// diagnostic trace; release after an early end is harmless; a failed preparation raises.
#include "loadtest/query_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/database_error.h"
#include "client/session.h"
#include "loadtest/passes.h"
#include "loadtest/registry.h"
#include "loadtest/tests/connected_server.h"
#include "logging/codesite.h"
#include "tests/support/case_name.h"

namespace qxloadtest {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// Runs TSQLThread workers on SQL scripts and compares each outcome and log trace with a table of
// expected rows. startWorker() creates a worker and takes its gate and handle during construction;
// the test then opens the gate, waits on the handle and reads what the callbacks stored in
// Outcome. okTrace() and errorTrace() build the expected message prefixes. The tests after the
// table cover a failing preparation, StartGate alone and with a shared ReleaseSignal, and
// isConflictCode().
constexpr const char* kUid = "Total Clients=1, Test=1, This Client=1";

// What the callbacks received, from the worker's thread; results go on to a registry, which
// sends the "Result " message as in the tool.
struct Outcome {
  ClientRegistry registry;
  std::mutex mutex;
  std::vector<long double> results;
  std::vector<std::string> errors;
  std::vector<std::uint64_t> threads;
};

// Both members stay usable after the worker has ended, so the test can wait and open the gate
// again without touching the worker object.
struct Started {
  std::shared_ptr<StartGate> gate;
  qxclient::ThreadHandle handle;
};

// The callbacks hold a reference to `outcome`, so the caller must keep it alive until
// handle.wait() has returned.
Started startWorker(ConnectedServer& s, Outcome& outcome, const std::string& sql, int passes,
                    const std::string& alias = "Bench") {
  Started started;
  auto onError = [&outcome](const std::string& message, const std::string& uid) {
    std::lock_guard<std::mutex> lock(outcome.mutex);
    outcome.errors.push_back(message + " | " + uid);
    outcome.threads.push_back(static_cast<std::uint64_t>(::gettid()));
  };
  qxclient::ThreadWithDatabase::createAndPrepare<TSQLThread>(
      [&](TSQLThread& t) {
        t.setOnAfterExecute([&outcome](long double result, const std::string& uid) {
          {
            std::lock_guard<std::mutex> lock(outcome.mutex);
            outcome.results.push_back(result);
            outcome.threads.push_back(static_cast<std::uint64_t>(::gettid()));
          }
          // Called after the lock is dropped but still on the worker's thread, so the "Result "
          // message carries the worker's thread id and passes the filter in the trace check.
          outcome.registry.OnGetThreadResult(result, uid);
        });
        started.gate = t.startGate();
        started.handle = t.handle();
      },
      sql, qxclient::ThreadPriority::kNormal, s.server.nxSessionPool1(), alias,
      std::string("result"), std::string(kUid), ErrorCallback(onError), passes);
  return started;
}

struct WorkerCase {
  const char* name;
  std::string sql;
  int passes;
  std::string alias;
  std::optional<long double> result;  // expected result, or an error when empty
  std::vector<std::string> trace;     // message texts of the worker, "<error>" for the message
};

class Worker : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(Worker, ReportsOneOutcomeWithItsTrace) {
  const WorkerCase& c = GetParam();
  ConnectedServer s;
  // Results are logged with the locale's decimal sign; the classic locale gives "12.25" whatever
  // the environment sets.
  qxlog::setNumberLocale(std::locale::classic());
  qxlog::LogCapture capture;
  Outcome outcome;
  Started w = startWorker(s, outcome, c.sql, c.passes, c.alias);
  // An error at index 1 means errorTrace() was built with `opened` false, which leaves out the
  // "Connected" and "Go" messages; in the other traces index 1 is "Connected to Database: ".
  const bool failsBeforeRelease = c.trace.size() > 1 && c.trace[1].rfind("Error", 0) == 0;
  if (failsBeforeRelease) {
    w.handle.wait();  // ends by itself: it never reaches its start signal
  }
  w.gate->setPaused(false);
  w.handle.wait();
  w.gate->setPaused(false);  // releasing an ended worker does nothing

  std::lock_guard<std::mutex> lock(outcome.mutex);
  if (c.result) {
    EXPECT_EQ(outcome.results, std::vector<long double>{*c.result});
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
  } else {
    EXPECT_TRUE(outcome.results.empty());
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_NE(outcome.errors[0].find(std::string(" | ") + kUid), std::string::npos);
  }
  // Each callback adds one entry, so a size of 1 rules out a worker that reports both a result and
  // an error. Stopping here also protects the threads[0] reads below.
  ASSERT_EQ(outcome.threads.size(), 1u);
  EXPECT_NE(outcome.threads[0], static_cast<std::uint64_t>(::gettid()));

  // The trace, with the variable parts (error text, runtime) checked by prefix only.
  std::vector<std::string> texts;
  for (const auto& m : capture.messages()) {
    // The capture receives messages from the whole process; the id stored by the callback picks
    // out the worker's own.
    if (m.thread == outcome.threads[0]) texts.push_back(m.text);
  }
  ASSERT_EQ(texts.size(), c.trace.size()) << ::testing::PrintToString(texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].rfind(c.trace[i], 0), 0u) << texts[i] << " vs " << c.trace[i];
  }
}

const std::string U = kUid;
std::vector<std::string> okTrace(const std::string& result) {
  return {"Connecting to Database: " + U,
          "Connected to Database: " + U,
          "Go: " + U,
          "Close Session" + U,
          "Result " + U + " = " + result,
          "TSQLThread Runtime" + U + " = "};
}

std::vector<std::string> errorTrace(const std::string& sql, bool opened = true) {
  std::vector<std::string> t{"Connecting to Database: " + U};
  if (opened) {
    t.push_back("Connected to Database: " + U);
    t.push_back("Go: " + U);
  }
  t.push_back("Error = ");
  t.push_back("Generating SQL = " + sql);
  t.push_back("TSQLThread Runtime" + U + " = ");
  return t;
}

const std::string kSelect = "SELECT 12.25 AS \"result\" FROM #Dummy;\r\n";
const std::string kNegative = "SELECT -0.5 AS \"result\" FROM #Dummy;\r\n";
const std::string kNoColumn = "SELECT 1 AS other FROM #Dummy;\r\n";
const std::string kBadTable = "SELECT * FROM NoSuchTable;\r\n";
const std::string kQuiet = "DECLARE F INTEGER;\r\nSET F = 1;\r\n";
// Runs past its 1 ms time-out switch: every pass fails with the time-out code, a conflict.
const std::string kTimesOut =
    "#T 1;\r\nDECLARE C INTEGER;\r\nSET C = 0;\r\nWHILE C < 100000000 do\r\n"
    "  SET C = C + 1;\r\nEND WHILE;\r\n";

// With one pass a successful row expects the value of the "result" column, or 0 for a negative
// one; with 0 or 3 passes it expects the number of conflicting passes, so three runs of kTimesOut
// give 3.00. ZeroPassesRunNothing uses a script that would fail if it ran, so its result of 0
// shows that no pass was executed. The row with 100 passes expects a single error.
INSTANTIATE_TEST_SUITE_P(
    Table, Worker,
    ::testing::Values(
        WorkerCase{"SinglePassResult", kSelect, 1, "Bench", 12.25L, okTrace("12.25")},
        WorkerCase{"NegativeResultIsZero", kNegative, 1, "Bench", 0.0L, okTrace("0.00")},
        WorkerCase{"MissingResultColumnFails", kNoColumn, 1, "Bench", std::nullopt,
                   errorTrace(kNoColumn)},
        WorkerCase{"ScriptErrorFails", kBadTable, 1, "Bench", std::nullopt, errorTrace(kBadTable)},
        WorkerCase{"UnknownAliasEndsBeforeRelease", kSelect, 1, "NoSuchAlias", std::nullopt,
                   errorTrace(kSelect, false)},
        WorkerCase{"PassesWithoutConflictCountZero", kQuiet, 3, "Bench", 0.0L, okTrace("0.00")},
        WorkerCase{"TimedOutPassesCountAsConflicts", kTimesOut, 3, "Bench", 3.0L, okTrace("3.00")},
        WorkerCase{"ZeroPassesRunNothing", kBadTable, 0, "Bench", 0.0L, okTrace("0.00")},
        WorkerCase{"NonConflictErrorStopsThePasses", kBadTable, 100, "Bench", std::nullopt,
                   errorTrace(kBadTable)}),
    qxtestsupport::CaseName());

// The session is acquired while create() runs in this thread, so the DatabaseError reaches the
// caller directly, before even "Connecting to Database: " is logged.
TEST(WorkerPreparation, FailureRaisesInTheCreatorAndLogsNothing) {
  ConnectedServer s;
  qxclient::SessionPool inactive;  // never activated: acquiring a session fails
  qxlog::LogCapture capture;
  Outcome outcome;
  EXPECT_THROW(qxclient::ThreadWithDatabase::create<TSQLThread>(
                   kSelect, qxclient::ThreadPriority::kNormal, inactive, std::string("Bench"),
                   std::string("result"), std::string(kUid), ErrorCallback{}, 1),
               qxclient::DatabaseError);
  EXPECT_TRUE(capture.texts().empty());
}

TEST(StartGate, PausedUntilReleasedAndInertOnceTerminated) {
  StartGate gate;
  EXPECT_TRUE(gate.paused());
  gate.setPaused(false);
  EXPECT_FALSE(gate.paused());
  gate.wait();  // set: returns at once
  gate.markTerminated();
  gate.setPaused(true);
  EXPECT_FALSE(gate.paused());
}

// Each gate has its own paused state, but all share one signal. setPausedQuietly() changes the
// state without waking anyone, so the single notify() must reach all eight; a waiter that arrives
// after it must find its gate open and not block.
TEST(StartGate, OneBroadcastReleasesEveryWaiterOfASharedSignal) {
  constexpr int kWaiters = 8;
  auto signal = std::make_shared<ReleaseSignal>();
  std::vector<std::shared_ptr<StartGate>> gates;
  for (int i = 0; i < kWaiters; ++i) gates.push_back(std::make_shared<StartGate>(signal));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (auto& gate : gates) {
    waiters.emplace_back([&released, gate] {
      gate->wait();
      released.fetch_add(1);
    });
  }
  for (auto& gate : gates) EXPECT_TRUE(gate->setPausedQuietly(false));
  signal->notify();
  for (auto& w : waiters) w.join();  // a lost wake-up would hang here (ctest's time-out)
  EXPECT_EQ(released.load(), kWaiters);

  StartGate ended(signal);
  ended.markTerminated();
  // The return value tells whether the gate could still be changed: a terminated one answers false
  // and stays paused.
  EXPECT_FALSE(ended.setPausedQuietly(false));
  EXPECT_TRUE(ended.paused());
}

TEST(ConflictCodes, AreTheFourLockAndTimeOutCodes) {
  // The code is streamed so that a failure says which value of the loop caused it.
  for (int code : {10241, 10249, 10255, 15461}) EXPECT_TRUE(isConflictCode(code)) << code;
  for (int code : {10024, 10036, 12001, 0}) EXPECT_FALSE(isConflictCode(code)) << code;
}

}  // namespace
}  // namespace qxloadtest
