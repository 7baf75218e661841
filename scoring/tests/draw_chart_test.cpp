// Scoring pass: the score table, rounding, colours, the chart model and the page lines.
#include "scoring/draw_chart.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/case_name.h"

namespace qxscoring {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// Checks the drawing pass and its helpers on records built in memory, with expected values written
// out as literals or taken from Lighter where colours are derived. addLevel produces the
// script-then-client order that computeDrawing needs to close its groups, and tests call it once
// per level, lowest first. Two tables drive the score and rounding cases; the remaining tests
// cover colours, series, log lines, error and empty runs, the baseline and the decimal separator.
// These names serve as the legends wherever a drawing is computed directly.
const std::vector<std::string> kNames{"Processor Test", "Disk Write", "Disk cache", "Locking"};

// Records of one level in planning order: results[k - 1][p - 1] for script k, client p.
void addLevel(std::vector<TClient>& records, int level,
              const std::vector<std::vector<long double>>& results) {
  // Clients run inside scripts, so client number `level` comes last and closes each group. Every
  // inner list needs at least `level` values, since the index is not checked.
  for (int k = 1; k <= static_cast<int>(results.size()); ++k) {
    for (int p = 1; p <= level; ++p) {
      TClient c(workerUid(level, k, p), k, level, p);
      c.Time = results[k - 1][p - 1];
      records.push_back(c);
    }
  }
}

// One row of the score table: the level 1 times of scripts 1 and 2, then the score line, label
// text and label colour they must give.
struct ScoreCase {
  const char* name;
  long double t1;
  long double t2;
  std::string scoreLine;
  std::string label;
  Rgb color;
};

class LevelOneScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(LevelOneScore, ScoreLineAndLabel) {
  const ScoreCase& c = GetParam();
  std::vector<TClient> records;
  // Scripts 3 and 4 get fixed times because they play no part in the score.
  addLevel(records, 1, {{c.t1}, {c.t2}, {1.0L}, {0.0L}});
  const Drawing d = computeDrawing(records, kNames, 1, std::locale::classic());
  // Comparing the whole vector also proves that one level yields exactly one score line.
  EXPECT_EQ(d.scoreLines, std::vector<std::string>{c.scoreLine});
  EXPECT_EQ(d.labelText, c.label);
  EXPECT_EQ(d.labelColor, c.color);
}

// The rows sit on the edges: 12 and 16 give 130 / 20 = 6.5, rounded to 7; 10 and 24 give 130 / 26
// = 5, the lowest lime score; a first time of 130 / 4.4999 with a second of 0 gives back 4.4999,
// which rounds down to 4 and is red.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelOneScore,
    ::testing::Values(
        ScoreCase{"HalfGoesUp", 12, 16, "Clients: 1. Score : 7", "7", kLime},
        ScoreCase{"ExactlyFiveIsLime", 10, 24, "Clients: 1. Score : 5", "5", kLime},
        ScoreCase{"JustUnderFourAndAHalfIsRed", 130 / 4.4999L, 0, "Clients: 1. Score : 4", "4",
                  kRed},
        // No finite quotient (both times 0, e.g. both workers failed): shown as score 0.
        ScoreCase{"BothZeroScoresZero", 0, 0, "Clients: 1. Score : 0", "0", kRed}),
    qxtestsupport::CaseName());

// One row of the rounding table: the input and the integer it must become.
struct RoundCase {
  const char* name;
  double r;
  std::int32_t expected;
};

class RoundCorrectTable : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundCorrectTable, Rounds) {
  EXPECT_EQ(RoundCorrect(GetParam().r), GetParam().expected);
}

// 2.5 and 6.5 are the telling rows: rounding halves to even would give 2 and 6. The row for 1e12
// covers the upper limit, where a plain cast would be undefined.
INSTANTIATE_TEST_SUITE_P(Table, RoundCorrectTable,
                         ::testing::Values(RoundCase{"HalfRoundsUp", 2.5, 3},
                                           RoundCase{"JustUnderHalfRoundsDown", 2.4999, 2},
                                           RoundCase{"NegativeHalfRoundsUp", -2.5, -2},
                                           RoundCase{"Zero", 0.0, 0},
                                           RoundCase{"HalfAfterEvenRoundsUpNotToEven", 6.5, 7},
                                           RoundCase{"HugeStopsAtInt32Max", 1e12, 2147483647},
                                           RoundCase{"NotANumberIsZero", std::nan(""), 0}),
                         qxtestsupport::CaseName());

TEST(Lighter, FortyPercentOfTheFourScriptColours) {
  // A channel at 255 has nothing to gain, and one at 0 gains 255 * 0.4 = 102. Green's 128 gains
  // 127 * 0.4 = 50.8, rounded to 51, which makes 179.
  EXPECT_EQ(Lighter(kRed, 40), (Rgb{255, 102, 102}));
  EXPECT_EQ(Lighter(kYellow, 40), (Rgb{255, 255, 102}));
  EXPECT_EQ(Lighter(kGreen, 40), (Rgb{102, 179, 102}));
  EXPECT_EQ(Lighter(kBlue, 40), (Rgb{102, 102, 255}));
}

TEST(Lighter, ZeroPercentKeepsAColourAndAHundredMakesItWhite) {
  // At 100 percent each channel gains the whole distance to 255, for example 10 + 245.
  EXPECT_EQ(Lighter(Rgb{10, 20, 30}, 0), (Rgb{10, 20, 30}));
  EXPECT_EQ(Lighter(Rgb{10, 20, 30}, 100), (Rgb{255, 255, 255}));
}

TEST(DrawChart, LevelOneBuildsFourSeriesWithLegendsColoursAndPoints) {
  std::vector<TClient> records;
  // With one client per script each average equals the time itself, so the expected points below
  // are these same figures.
  addLevel(records, 1, {{12}, {16}, {3.5}, {7}});
  const Drawing d = computeDrawing(records, kNames, 3, std::locale::classic());
  ASSERT_EQ(d.chart.series.size(), 4u);
  const Rgb colors[] = {kRed, kYellow, kGreen, kBlue};
  const double points[] = {12, 16, 3.5, 7};
  for (int k = 0; k < 4; ++k) {
    const ChartSeries& s = d.chart.series[k];
    EXPECT_EQ(s.legendText, kNames[k]);
    EXPECT_EQ(s.color, colors[k]);
    EXPECT_EQ(s.lineColor, colors[k]);
    EXPECT_EQ(s.colorTo, Lighter(colors[k], 40));
    EXPECT_EQ(s.showAxes, k == 0);
    // The leading 0 is the fixed point 0, which puts level 1 at index 1.
    EXPECT_EQ(s.points, (std::vector<double>{0, points[k]}));
  }
  EXPECT_EQ(d.chart.rangeFrom, 1);
  EXPECT_EQ(d.chart.rangeTo, 3);  // the client count, whatever number of levels is drawn
  EXPECT_EQ(d.logLines,
            (std::vector<std::string>{"Total Clients=1, Test=1, This Client=1 : 12.000000",
                                      "Total Clients=1, Test=2, This Client=1 : 16.000000",
                                      "Total Clients=1, Test=3, This Client=1 : 3.500000",
                                      "Total Clients=1, Test=4, This Client=1 : 7.000000"}));
}

TEST(DrawChart, SecondLevelAveragesGroupsAndListsEveryRecordAgain) {
  std::vector<TClient> records;
  addLevel(records, 1, {{12}, {16}, {2}, {1}});
  // Client 2 of script 1 failed: its 0 still counts in the average.
  addLevel(records, 2, {{30, 0}, {20, 28}, {4, 6}, {3, 4}});
  const Drawing d = computeDrawing(records, kNames, 2, std::locale::classic());
  // Averages follow record order, level 1's four and then level 2's: (30 + 0) / 2 = 15, (20 + 28)
  // / 2 = 24, (4 + 6) / 2 = 5 and (3 + 4) / 2 = 3.5. These values are exact in binary, so plain
  // equality works.
  EXPECT_EQ(d.averages, (std::vector<long double>{12, 16, 2, 1, 15, 24, 5, 3.5L}));
  EXPECT_EQ(d.chart.series[0].points, (std::vector<double>{0, 12, 15}));
  EXPECT_EQ(d.chart.series[3].points, (std::vector<double>{0, 1, 3.5}));
  // Level 2: 130 / sqrt(15^2 + 24^2) = 4.597... -> 5. The label keeps level 1's score.
  EXPECT_EQ(d.scoreLines,
            (std::vector<std::string>{"Clients: 1. Score : 7", "Clients: 2. Score : 5"}));
  EXPECT_EQ(d.labelText, "7");
  // Four records at level 1 and eight at level 2. Index 5 is therefore the second client of script
  // 1 at level 2, the failed one.
  ASSERT_EQ(d.logLines.size(), 12u);
  EXPECT_EQ(d.logLines[5], "Total Clients=2, Test=1, This Client=2 : 0.000000");
}

TEST(DrawChart, ErrorPathWithOnlyScriptOneDrawsOneSeriesAndNoScoreLine) {
  // The single record keeps its initial time of 0. It still closes its group and adds a point, but
  // with no script 2 average the level gets no score line.
  std::vector<TClient> records{TClient(workerUid(1, 1, 1), 1, 1, 1)};
  const Drawing d = computeDrawing(records, kNames, 1, std::locale::classic());
  ASSERT_EQ(d.chart.series.size(), 1u);
  EXPECT_EQ(d.chart.series[0].points, (std::vector<double>{0, 0}));
  EXPECT_TRUE(d.scoreLines.empty());
  EXPECT_EQ(d.labelText, "0");
  EXPECT_EQ(d.labelColor, kRed);
}

TEST(DrawChart, EmptyRegistryLeavesAnEmptyPane) {
  // The loop over the records never runs, yet the label is still set, from two zero times.
  const Drawing d = computeDrawing({}, kNames, 4, std::locale::classic());
  EXPECT_TRUE(d.chart.series.empty());
  EXPECT_TRUE(d.logLines.empty());
  EXPECT_EQ(d.labelText, "0");
}

// A kept run of two levels beside a current run that has drawn one level so far: the baseline
// series follow the four scripts', lighter and hatched, with points at the current run's levels
// only; the score line gains the baseline's score and the change; the rest is untouched.
TEST(DrawChart, ABaselineAddsLighterHatchedSeriesAndScoreChanges) {
  std::vector<TClient> kept;
  addLevel(kept, 1, {{10}, {24}, {2}, {1}});  // score 130 / 26 = 5
  // Both clients of a script share one time, so the averages are 20 and 30, and 130 / sqrt(20^2 +
  // 30^2) = 3.6 rounds to the score 4 expected below.
  addLevel(kept, 2, {{20, 20}, {30, 30}, {4, 4}, {2, 2}});
  const Baseline baseline = baselineOf(kept);
  EXPECT_EQ(baseline.points[0], (std::vector<double>{0, 10, 20}));
  EXPECT_EQ(baseline.scores, (std::map<int, std::int32_t>{{1, 5}, {2, 4}}));

  std::vector<TClient> records;
  addLevel(records, 1, {{12}, {16}, {3.5}, {7}});  // score 7
  // The client count is 2 although only level 1 has records, as in a run still under way.
  const Drawing today = computeDrawing(records, kNames, 2, std::locale::classic());
  // Works on a copy, so the untouched drawing stays available for the comparisons below.
  Drawing d = today;
  addBaseline(d, baseline);
  ASSERT_EQ(d.chart.series.size(), 8u);
  for (int k = 0; k < 4; ++k) {
    // Series equality covers all their fields, so any change to a script's own series would show
    // here.
    EXPECT_EQ(d.chart.series[k], today.chart.series[k]) << k;
    const ChartSeries& b = d.chart.series[4 + k];
    EXPECT_EQ(b.legendText, kNames[k] + " (baseline)");
    EXPECT_TRUE(b.hatched);
    EXPECT_FALSE(b.showAxes);
    EXPECT_EQ(b.color, Lighter(today.chart.series[k].color, 60));
    EXPECT_EQ(b.points.size(), 2u);  // level 2 is the baseline's only
  }
  // The 10 is the baseline's level 1 average for script 1, not the current run's 12.
  EXPECT_EQ(d.chart.series[4].points, (std::vector<double>{0, 10}));
  EXPECT_EQ(d.scoreLines,
            (std::vector<std::string>{"Clients: 1. Score : 7 (baseline 5, +40.0 %)"}));
  EXPECT_EQ(d.logLines, today.logLines);
  EXPECT_EQ(d.labelText, today.labelText);
}

// A locale whose decimal separator is a comma, without depending on installed locales.
struct CommaPoint : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  // A thousands separator and groups of three are defined only to show that formatResult ignores
  // them; a formatter that honoured them would write 1.234,500000.
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(FormatResult, UsesTheLocalesDecimalSeparatorAndNoGrouping) {
  // The locale takes ownership of the facet and deletes it with the last locale that uses it, so
  // the test does not.
  const std::locale comma(std::locale::classic(), new CommaPoint);
  EXPECT_EQ(formatResult(1234.5, comma), "1234,500000");
  EXPECT_EQ(formatResult(0.25, std::locale::classic()), "0.250000");
}

}  // namespace
}  // namespace qxscoring
