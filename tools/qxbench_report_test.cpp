// qxbench's report: statistics, string escaping and the per-level scores.
#include "tools/qxbench_report.h"

#include <gtest/gtest.h>

namespace qxbench {
namespace {

// Pins the exact figures that statsOf returns and the exact text that jsonString and renderReport
// write. The Stats cases feed value lists in through a parameter table, with the expected
// ResultStats written in the order count, avg, min, max, p50, p95. The report test builds a
// ReportInput by hand and searches the rendered JSON for fragments, so a change of spacing or key
// order there fails it too.
struct StatsCase {
  const char* name;
  std::vector<double> values;
  ResultStats expected;
};

void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

class Stats : public ::testing::TestWithParam<StatsCase> {};

TEST_P(Stats, NearestRankPercentiles) {
  const ResultStats s = statsOf(GetParam().values);
  const ResultStats& e = GetParam().expected;
  EXPECT_EQ(s.count, e.count);
  EXPECT_DOUBLE_EQ(s.avg, e.avg);
  EXPECT_EQ(s.min, e.min);
  EXPECT_EQ(s.max, e.max);
  EXPECT_EQ(s.p50, e.p50);
  EXPECT_EQ(s.p95, e.p95);
}

// Built in descending order, so the percentiles come out right only if statsOf sorts.
std::vector<double> oneToTwenty() {
  std::vector<double> v;
  for (int i = 20; i >= 1; --i) v.push_back(i);
  return v;
}

// Nearest rank picks a value that was measured: of 20 values p50 is the 10th and p95 the 19th; of
// two, p50 is the lower and p95 the higher.
INSTANTIATE_TEST_SUITE_P(
    Table, Stats,
    ::testing::Values(StatsCase{"Empty", {}, {}},
                      StatsCase{"One", {2.5}, {1, 2.5, 2.5, 2.5, 2.5, 2.5}},
                      StatsCase{"TwoUnsorted", {4, 2}, {2, 3, 2, 4, 2, 4}},
                      StatsCase{"Twenty", oneToTwenty(), {20, 10.5, 1, 20, 10, 19}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(jsonString("a\"b\\c\r\n\t\x01"), "\"a\\\"b\\\\c\\r\\n\\t\\u0001\"");
}

TEST(Report, StatsSkipFailedWorkersAndScoresNeedBothFirstScripts) {
  ReportInput in;
  in.outcome = "stopped_on_errors";
  in.scriptNames = {"Processor Test", "Disk Write", "Disk cache", "Locking"};
  auto add = [&](int q, int r, int p, long double t, std::string error = {}) {
    // The argument orders differ: workerUid takes the level first, the TClient constructor the
    // script.
    qxengine::TClient c(qxengine::workerUid(q, r, p), r, q, p);
    c.Time = t;
    c.Error = std::move(error);
    in.records.push_back(c);
  };
  add(1, 1, 1, 12);
  add(1, 2, 1, 16);
  add(2, 1, 1, 10);
  add(2, 1, 2, 0, "Lock time out.");  // failed: out of the stats, 0 in the score's average
  in.scoreLabel = "7";
  const std::string json = renderReport(in);
  EXPECT_NE(json.find("{\"test\": 1, \"name\": \"Processor Test\", \"count\": 1, \"avg\": 10,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"Error\": \"Lock time out.\""), std::string::npos);
  // Level 1 has both scripts (130 / 20 = 6.5 -> 7); level 2 never ran script 2.
  EXPECT_NE(json.find("\"scores\": [\n    {\"clients\": 1, \"score\": 7}\n  ]"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"score\": 7\n}"), std::string::npos);
}

}  // namespace
}  // namespace qxbench
