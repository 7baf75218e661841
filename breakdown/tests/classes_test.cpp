// The classes of a pg_stat_activity row, the qxbench line, and qxdb's accounts turned into
// classes: tables of cases.
#include "breakdown/classes.h"

#include <gtest/gtest.h>

#include <chrono>

#include "breakdown/kept.h"
#include "families/qxdb/qxdb_accounts.h"
#include "runstore/report.h"
#include "tests/support/case_name.h"

namespace qxbreakdown {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

struct PgRowCase {
  const char* name;
  const char* state;
  const char* waitEventType;
  TimeClass expected;
};

class PgRow : public testing::TestWithParam<PgRowCase> {};

TEST_P(PgRow, FallsInItsClass) {
  EXPECT_EQ(classifyPg(GetParam().state, GetParam().waitEventType), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PgRow,
    testing::Values(PgRowCase{"ActiveNoWait", "active", "", TimeClass::kCpu},
                    PgRowCase{"ActiveIo", "active", "IO", TimeClass::kIo},
                    PgRowCase{"ActiveLock", "active", "Lock", TimeClass::kLock},
                    PgRowCase{"ActiveLwLock", "active", "LWLock", TimeClass::kLwLock},
                    PgRowCase{"ActiveIpc", "active", "IPC", TimeClass::kIpcTimeout},
                    PgRowCase{"ActiveTimeout", "active", "Timeout", TimeClass::kIpcTimeout},
                    PgRowCase{"ActiveClient", "active", "Client", TimeClass::kClient},
                    PgRowCase{"Idle", "idle", "Client", TimeClass::kClient},
                    PgRowCase{"IdleInTransaction", "idle in transaction", "Client",
                              TimeClass::kClient},
                    PgRowCase{"IdleInTransactionAborted", "idle in transaction (aborted)", "",
                              TimeClass::kClient},
                    PgRowCase{"ActiveExtension", "active", "Extension", TimeClass::kOther},
                    PgRowCase{"FastpathCall", "fastpath function call", "", TimeClass::kOther}),
    qxtestsupport::CaseName());

ScriptBreakdown sampled(std::initializer_list<std::pair<TimeClass, double>> amounts) {
  ScriptBreakdown b;
  b.level = 3;
  b.script = "Disk Write";
  for (auto [c, a] : amounts) b.amount[static_cast<std::size_t>(c)] = a;
  b.samples = static_cast<std::int64_t>(b.total());
  return b;
}

struct LineCase {
  const char* name;
  ScriptBreakdown breakdown;
  const char* expected;
};

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, IsPrintedInTheReportsForm) {
  EXPECT_EQ(formatLine(GetParam().breakdown), GetParam().expected);
}

ScriptBreakdown measured() {
  ScriptBreakdown b = sampled({{TimeClass::kCpu, 3e9}, {TimeClass::kClient, 1e9}});
  b.measured = true;
  return b;
}
ScriptBreakdown noted() {
  ScriptBreakdown b = sampled({});
  b.note("not available: the sampler could not connect: refused");
  b.note("not available: the sampler could not connect: refused");
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Breakdowns, Line,
    testing::Values(
        LineCase{"Sampled",
                 sampled({{TimeClass::kCpu, 251},
                          {TimeClass::kIo, 202},
                          {TimeClass::kLock, 12},
                          {TimeClass::kClient, 55},
                          {TimeClass::kOther, 92}}),
                 "L3 Disk Write: CPU 41% I/O 33% Lock 2% Client 9% Other 15% (612 samples)"},
        LineCase{"WaitClassesOnlyWhenSeen",
                 sampled({{TimeClass::kCpu, 50}, {TimeClass::kIpcTimeout, 50}}),
                 "L3 Disk Write: CPU 50% I/O 0% Lock 0% IPC/Timeout 50% Client 0% Other 0% "
                 "(100 samples)"},
        LineCase{"Measured", measured(),
                 "L3 Disk Write: CPU 75% I/O 0% Lock 0% Client 25% Other 0% (measured)"},
        LineCase{"NothingSampled", noted(),
                 "L3 Disk Write: not available (not available: the sampler could not connect: "
                 "refused)"}),
    qxtestsupport::CaseName());

// What a kept run holds (each class's share, through the store's JSON) prints as the run
// printed it: what `qxbench show` relies on.
TEST_P(Line, PrintsTheSameOnceKept) {
  ScriptBreakdown b = GetParam().breakdown;
  b.counters = {{"WAL bytes", 44948038}, {"WAL syncs", 64}};
  b.note("the sampler lost 2 samples");
  const qxruns::TimeBreakdown kept = keptBreakdown({b}).front();
  EXPECT_EQ(printedLines(restoredBreakdown(qxruns::parseBreakdown(qxruns::renderBreakdown(kept)))),
            printedLines(b));
}

// What the Time page's legend lists: the classes the run's source can report.
TEST(Reportable, ClassesAreThoseOfTheSource) {
  ScriptBreakdown accounts = measured();
  accounts.reportable = accountClasses();
  const auto names = [](const std::vector<TimeClass>& classes) {
    std::string out;
    for (TimeClass c : classes) out += std::string(out.empty() ? "" : " ") + className(c);
    return out;
  };
  EXPECT_EQ(names(reportableClasses({accounts, accounts})), "CPU I/O Lock Client Other");
  EXPECT_EQ(names(reportableClasses({accounts, sampled({})})), "CPU I/O Lock Client Other");
  EXPECT_EQ(names(reportableClasses({sampled({})})),
            "CPU I/O Lock LWLock IPC/Timeout Client Other");
  EXPECT_EQ(names(reportableClasses({})), "CPU I/O Lock LWLock IPC/Timeout Client Other");
}

TEST(Notes, EachTextOnce) {
  EXPECT_EQ(noted().notes.size(), 1u);
}

qxproto::SessionTimes times(std::uint64_t id, const char* label, std::uint64_t busy,
                            std::uint64_t cpu, std::uint64_t lock, std::uint64_t write,
                            std::uint64_t queued, std::uint64_t ready = 0) {
  qxproto::SessionTimes t;
  t.session = id;
  t.label = label;
  t.busyNs = busy;
  t.cpuNs = cpu;
  t.lockNs = lock;
  t.writeNs = write;
  t.queuedNs = queued;
  t.readyNs = ready;
  return t;
}

// Two workers of L2 S1 and one of another script, with no worker's span: only the script's
// workers count, and each worker's classes add up to the window exactly.
TEST(QxdbAccounts, WithNoSpansClassesOfEachWorkerAddUpToTheWindow) {
  const std::vector<qxproto::SessionTimes> before{times(1, "qxtest L2 S1 C1", 100, 100, 0, 0, 0),
                                                  times(2, "qxtest L2 S1 C2", 0, 0, 0, 0, 0),
                                                  times(3, "qxtest L2 S2 C1", 0, 0, 0, 0, 0)};
  const std::vector<qxproto::SessionTimes> after{
      times(1, "qxtest L2 S1 C1", 800, 500, 100, 100, 50),  // busy 700: cpu 400 lock 100 io 100
      times(2, "qxtest L2 S1 C2", 1000, 5000, 0, 0, 0),     // cpu beyond busy is held to busy
      times(3, "qxtest L2 S2 C1", 900, 900, 0, 0, 0)};
  ScriptBreakdown b;
  b.level = 2;
  b.test = 1;
  addQxdbTimes(before, after, {}, 1000, b);
  auto at = [&](TimeClass c) { return b.amount[static_cast<std::size_t>(c)]; };
  EXPECT_TRUE(b.measured);
  EXPECT_DOUBLE_EQ(at(TimeClass::kCpu), 400 + 1000);
  EXPECT_DOUBLE_EQ(at(TimeClass::kLock), 100);
  EXPECT_DOUBLE_EQ(at(TimeClass::kIo), 100);
  EXPECT_DOUBLE_EQ(at(TimeClass::kOther), 100 + 50);
  EXPECT_DOUBLE_EQ(at(TimeClass::kClient), 250);
  EXPECT_DOUBLE_EQ(b.total(), 2 * 1000);
}

qxloadtest::WorkerSpan span(int client, long long releasedNs, long long endedNs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point base = Clock::now();
  return {client, base + std::chrono::nanoseconds(releasedNs),
          base + std::chrono::nanoseconds(endedNs)};
}

// Each worker's own span is its base: one that ended early has no Client for its wait for the
// others; a wait for a processor is CPU, less what the queued time holds of it; a session the
// pool kept from an earlier run with a worker's label, idle since, does
// not count; a labelled session of a worker that never ran is left out.
TEST(QxdbAccounts, EachWorkersClassesAddUpToItsOwnSpan) {
  const std::vector<qxproto::SessionTimes> before{times(1, "qxtest L2 S1 C1", 0, 0, 0, 0, 0),
                                                  times(2, "qxtest L2 S1 C2", 0, 0, 0, 0, 0),
                                                  times(4, "qxtest L2 S1 C1", 50, 50, 0, 0, 0)};
  const std::vector<qxproto::SessionTimes> after{
      times(1, "qxtest L2 S1 C1", 900, 600, 0, 0, 0, 300),
      times(2, "qxtest L2 S1 C2", 300, 250, 0, 0, 20, 30),
      times(3, "qxtest L2 S1 C3", 0, 0, 0, 0, 0),     // its worker failed before its release
      times(4, "qxtest L2 S1 C1", 60, 60, 0, 0, 0)};  // kept from an earlier run
  ScriptBreakdown b;
  b.level = 2;
  b.test = 1;
  addQxdbTimes(before, after, {span(1, 0, 1000), span(2, 0, 400), qxloadtest::WorkerSpan{3}}, 1000,
               b);
  ASSERT_EQ(b.workers.size(), 2u);
  auto at = [](const auto& amounts, TimeClass c) { return amounts[static_cast<std::size_t>(c)]; };
  for (const WorkerBreakdown& w : b.workers) EXPECT_DOUBLE_EQ(w.total(), w.spanNs) << w.client;
  EXPECT_DOUBLE_EQ(at(b.workers[0].amount, TimeClass::kClient), 100);
  EXPECT_DOUBLE_EQ(at(b.workers[1].amount, TimeClass::kClient), 80);
  EXPECT_DOUBLE_EQ(at(b.workers[1].amount, TimeClass::kOther), 40 + 20);
  EXPECT_DOUBLE_EQ(at(b.amount, TimeClass::kCpu), 900 + 260);
  EXPECT_DOUBLE_EQ(b.total(), 1000 + 400);
}

}  // namespace
}  // namespace qxbreakdown
