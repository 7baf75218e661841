// qxdb's accounts turned into classes: each worker's against its own span.
#include "families/qxdb/qxdb_accounts.h"

#include <gtest/gtest.h>

namespace qxbreakdown {
namespace {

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
