// FClients: callbacks from many threads, duplicates, unknown UIDs and the error check.
#include "loadtest/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "loadtest/tests/recording_window.h"
#include "logging/codesite.h"
#include "tests/support/case_name.h"

namespace qxloadtest {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// Feeds a ClientRegistry through its two worker callbacks, OnGetThreadResult() and
// OnThreadError(), and checks the stored records, the log messages and the lines CheckErrors()
// writes to a window. Records enter through Add(), are matched by their UID string and are read
// back with snapshot(). This first test reports from four threads while the main thread still adds
// records; the tests after it use one thread. LogCapture and RecordingWindow supply the observed
// messages and window calls.
TEST(Registry, ResultsAndErrorsFromManyThreadsLandInTheirOwnRecords) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  ClientRegistry registry;
  qxlog::LogCapture capture;
  // Records of the first half exist before the workers start; the rest is added meanwhile,
  // as the driver may still plan while an early worker reports.
  auto uidOf = [](int t, int i) { return workerUid(t + 1, 1, i + 1); };
  for (int t = 0; t < kThreads / 2; ++t)
    for (int i = 0; i < kPerThread; ++i) registry.Add(TClient(uidOf(t, i), 1, t + 1, i + 1));
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads / 2; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Picks i = 3, 13, 23 and 33, so each thread reports 4 errors and 36 results; the four
        // threads deliver 144 results in all.
        if (i % 10 == 3) {
          registry.OnThreadError("Lock time out.", uidOf(t, i));
        } else {
          // The value identifies its record: t = 2, i = 7 gives 2007.25, and i stays below 1000,
          // so no two records share one. The fraction .25 is exact in binary, which allows the
          // equality check later.
          registry.OnGetThreadResult(t * 1000 + i + 0.25L, uidOf(t, i));
        }
      }
    });
  }
  for (int t = kThreads / 2; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) registry.Add(TClient(uidOf(t, i), 1, t + 1, i + 1));
  for (auto& w : workers) w.join();

  const std::vector<TClient> records = registry.snapshot();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kPerThread));
  int results = 0;
  for (const TClient& c : records) {
    // Undoes the t + 1 and i + 1 used in Add(), so each record is checked by its own content and
    // not by its place in the snapshot.
    const int t = c.Pass - 1;
    const int i = c.Thread - 1;
    EXPECT_EQ(c.Host, uidOf(t, i));
    // No worker reported for the second half, so a changed value here would mean a report reached
    // the wrong record.
    if (t >= kThreads / 2) {
      EXPECT_EQ(c.Time, 0);
      EXPECT_TRUE(c.Error.empty());
    } else if (i % 10 == 3) {
      EXPECT_EQ(c.Time, 0);  // a failed worker keeps 0
      EXPECT_EQ(c.Error, "Lock time out.");
    } else {
      EXPECT_EQ(c.Time, t * 1000 + i + 0.25L);
      EXPECT_TRUE(c.Error.empty());
      ++results;
    }
  }
  // One "Result " message per delivered result, nothing for errors.
  EXPECT_EQ(capture.texts().size(), static_cast<std::size_t>(results));
}

TEST(Registry, ResultMessageNamesTheUidAfterOneBlank) {
  ClientRegistry registry;
  // Fixes the decimal sign, so that 12 is logged as "12.00" in any environment.
  qxlog::setNumberLocale(std::locale::classic());
  qxlog::LogCapture capture;
  registry.OnGetThreadResult(12, "nobody");  // no record: nothing changes, still logged
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"Result nobody = 12.00"});
  EXPECT_EQ(registry.size(), 0u);
}

TEST(Registry, DuplicateHostsAllReceiveTheValue) {
  ClientRegistry registry;
  registry.Add(TClient("same", 1, 1, 1));
  registry.Add(TClient("same", 2, 1, 1));
  registry.OnGetThreadResult(3.5, "same");
  // Reported after the result on purpose: the error must be stored without resetting the time of
  // 3.5.
  registry.OnThreadError("boom", "same");
  for (const TClient& c : registry.snapshot()) {
    EXPECT_EQ(c.Time, 3.5);
    EXPECT_EQ(c.Error, "boom");
  }
}

struct CheckCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> errors;  // (UID, message) reported
  bool expected;
  std::vector<std::string> lines;
};

class CheckErrorsTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckErrorsTable, ListsFailedWorkersInRecordOrder) {
  const CheckCase& c = GetParam();
  ClientRegistry registry;
  // Adds the records in the order (1,1), (1,2), (2,1), (2,2) of k and p, which is the order the
  // listed lines must follow.
  for (int k = 1; k <= 2; ++k)
    for (int p = 1; p <= 2; ++p) registry.Add(TClient(workerUid(2, k, p), k, 2, p));
  for (const auto& [uid, message] : c.errors) registry.OnThreadError(message, uid);

  RecordingWindow window;
  EXPECT_EQ(registry.CheckErrors(window), c.expected);
  EXPECT_EQ(window.errors, c.lines);
  // The window processes its events after each listed line.
  std::vector<std::string> expectedCalls;
  for (const auto& line : c.lines) {
    expectedCalls.push_back("error: " + line);
    expectedCalls.push_back("events");
  }
  // Comparing the whole list also shows that CheckErrors() makes no other recorded window call.
  EXPECT_EQ(window.calls, expectedCalls);
}

// TwoFailuresInClientOrder reports "b" for client 2 before "a" for client 1 and still expects "a"
// first, so the order of reporting must not matter. An empty message leaves the record looking
// like one without an error.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckErrorsTable,
    ::testing::Values(CheckCase{"NoWorkerFailed", {}, false, {}},
                      CheckCase{"LockTimeOut",
                                {{workerUid(2, 2, 1), "Lock time out."}},
                                true,
                                {"Total Clients=2, Test=2, This Client=1: Lock time out."}},
                      CheckCase{"EmptyMessageIsNoFailure", {{workerUid(2, 1, 1), ""}}, false, {}},
                      CheckCase{"TwoFailuresInClientOrder",
                                {{workerUid(2, 2, 2), "b"}, {workerUid(2, 2, 1), "a"}},
                                true,
                                {"Total Clients=2, Test=2, This Client=1: a",
                                 "Total Clients=2, Test=2, This Client=2: b"}}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxloadtest
