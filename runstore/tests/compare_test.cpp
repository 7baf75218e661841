// The comparison of two sides as a table: each row a pair of sides built from figures, the
// verdict of the first script at level 1 and whether the pair is a regression (qxbench's exit 4).
#include "runstore/compare.h"

#include <gtest/gtest.h>

#include "runstore/printable.h"
#include "runstore/tests/run_builder.h"
#include "tests/support/case_name.h"

namespace qxruns {
namespace {

using qxrunstest::Figures;
using qxrunstest::makeRun;
using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// Sides whose "Processor Test" result at level 1 is each of `values`; the other scripts 1.
std::vector<Run> side(std::vector<double> values, const std::string& type = "qxdb",
                      bool secondLevel = false) {
  std::vector<Run> runs;
  for (double v : values) {
    Figures f{{1, {v, 1, 1, 1}}};
    if (secondLevel) f[2] = {v, 1, 1, 1};
    runs.push_back(makeRun(f, type));
  }
  return runs;
}

struct CompareCase {
  const char* name;
  std::vector<Run> base;
  std::vector<Run> now;
  Verdict verdict;  // Processor Test at level 1
  bool regression;
  std::string printed;  // a line the printed comparison holds
};

class Compare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Compare, GivesItsVerdictAndExit) {
  const CompareCase& c = GetParam();
  const Comparison result = compareRuns(c.base, c.now, kDefaultThresholdPct);
  ASSERT_FALSE(result.rows.empty());
  EXPECT_EQ(result.rows.front().level, 1);
  EXPECT_EQ(result.rows.front().name, "Processor Test");
  EXPECT_EQ(verdictText(result.rows.front().verdict), std::string(verdictText(c.verdict)));
  EXPECT_EQ(result.regression, c.regression);
  for (std::size_t i = 1; i < result.rows.size(); ++i) {
    if (result.rows[i].test != 1) {
      EXPECT_EQ(result.rows[i].verdict, Verdict::kWithinNoise) << i;
    }
  }
  const std::string printed = formatComparison(result, "run 1", "run 2");
  EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Compare,
    ::testing::Values(
        CompareCase{"Same", side({10}), side({10}), Verdict::kWithinNoise, false,
                    "10.000000      10.000000     1/1       +0.0 %  within noise  band [10.000000, "
                    "10.000000]"},
        CompareCase{"Faster", side({10}), side({8}), Verdict::kFaster, false, "-20.0 %  faster"},
        CompareCase{"SlowerWithinTheThreshold", side({10}), side({10.3}), Verdict::kWithinNoise,
                    false,
                    "No noise band measured (one run on each side): no confidence interval can be "
                    "had, the threshold alone decides (5 %"},
        CompareCase{"SlowerBeyondTheThreshold", side({10}), side({11}), Verdict::kSlower, true,
                    "+10.0 %  slower        band [10.000000, 10.000000]"},
        CompareCase{"SlowerWithinTheRepeatsSpread", side({9, 10, 11.5}), side({11, 11, 11.2}),
                    Verdict::kWithinNoise, false,
                    "+10.0 %  within noise  [-5.0 %, +22.0 %] at 98.75 %"},
        CompareCase{"SlowerBeyondTheRepeatsSpread", side({9, 10, 10.5}), side({12, 12, 12.1}),
                    Verdict::kSlower, true, "Warning: fewer than 5 repeats on a side"},
        CompareCase{"NewRepeatsWidenASingleBase", side({10}), side({9, 11, 14}),
                    Verdict::kWithinNoise, false,
                    "+10.0 %  within noise  band [8.181818, 12.727273]"},
        CompareCase{"LevelsOnlyOneRunHas", side({10}, "qxdb", true), side({10}),
                    Verdict::kWithinNoise, false, "Levels only the base ran: 2"},
        CompareCase{"DifferentServerTypes", side({10}), side({10}, "PostgreSQL"),
                    Verdict::kWithinNoise, false,
                    "Warning: the runs were made with different server types (qxdb and "
                    "PostgreSQL); compared all the same"}),
    qxtestsupport::CaseName());

// TLS costs every round trip: runs whose connections differ in it are compared with a warning,
// as runs of different server versions are; a run kept before TLS was recorded is not.
TEST(Compare, WarnsWhenTheConnectionsDifferInTls) {
  const TlsRecord plain{"prefer", false, "", ""};
  const TlsRecord tls13{"verify-full", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"};
  const TlsRecord tls13Required{"require", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"};
  const TlsRecord tls12{"verify-full", true, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"};
  struct Row {
    std::optional<TlsRecord> base, now;
    std::string warning;  // empty: none about TLS
  };
  const Row rows[] = {
      {plain, tls13,
       "the runs were made with different TLS on their connections (not encrypted and TLSv1.3 "
       "TLS_AES_256_GCM_SHA384)"},
      {tls12, tls13,
       "the runs were made with different TLS on their connections (TLSv1.2 "
       "ECDHE-ECDSA-AES256-GCM-SHA384 and TLSv1.3 TLS_AES_256_GCM_SHA384)"},
      {tls13, tls13Required, ""},  // the mode asked for differs, the connections do not
      {std::nullopt, tls13, ""},
      {plain, std::nullopt, ""},
  };
  for (const Row& r : rows) {
    auto base = side({10});
    auto now = side({10});
    base.front().tls = r.base;
    now.front().tls = r.now;
    const Comparison c = compareRuns(base, now, kDefaultThresholdPct);
    std::vector<std::string> expected;
    if (!r.warning.empty()) expected.push_back(r.warning);
    EXPECT_EQ(c.warnings, expected) << r.warning;
  }
}

// A base below the floor has no change in per cent: the difference is set against the floor,
// by either rule.
TEST(Compare, ABaseBelowTheFloorIsSetAgainstIt) {
  const auto risen = compareRuns(side({0}), side({1}), kDefaultThresholdPct);
  EXPECT_FALSE(risen.rows.front().changePct.has_value());
  EXPECT_EQ(risen.rows.front().verdict, Verdict::kSlower);
  const auto withinFloor = compareRuns(side({0}), side({0.004}), kDefaultThresholdPct);
  EXPECT_EQ(withinFloor.rows.front().verdict, Verdict::kWithinNoise);
  EXPECT_NE(formatComparison(withinFloor, "a", "b")
                .find("+0.004 s  within noise  band [0.000000, 0.000000], floor 0.01 s"),
            std::string::npos)
      << formatComparison(withinFloor, "a", "b");
}

// qxbench --repeat's last lines: per level and script the median of the runs and their range.
TEST(Repeats, GiveEachLevelAndScriptItsMedianAndSpread) {
  std::vector<qxruns::Run> runs = side({10, 12, 11}, "qxdb", true);
  runs.push_back(makeRun({{1, {14, 1, 1, 1}}}));  // a fourth run that ran level 1 only
  const auto rows = summarizeRepeats(runs);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(formatRepeatRow(rows[0]),
            "L1 Processor Test: median 11.500000, spread 10.000000 to 14.000000 (34.8 % of the "
            "median), 4 runs");
  EXPECT_EQ(rows[1].name, "Disk Write");
  EXPECT_EQ(formatRepeatRow(rows[4]),
            "L2 Processor Test: median 11.000000, spread 10.000000 to 12.000000 (18.2 % of the "
            "median), 3 runs");
  qxruns::Run zero = makeRun({{1, {0, 1, 1, 1}}});
  EXPECT_EQ(formatRepeatRow(summarizeRepeats({zero}).front()),
            "L1 Processor Test: median 0.000000, spread 0.000000 to 0.000000, 1 run");
}

TEST(Printable, ShowsControlsAsData) {
  EXPECT_EQ(printable("a\x1b[31mred\r\n\\"), "a\\x1b[31mred\\x0d\\x0a\\\\");
  EXPECT_EQ(printable("\xC2\x9B"
                      "1m \xC3\xBC"),
            "\\xc2\\x9b1m \xC3\xBC");  // C1 CSI escaped, "ü" kept
}

}  // namespace
}  // namespace qxruns
