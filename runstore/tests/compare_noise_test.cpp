// Proof that the verdict by intervals does what docs/report.md says, over synthetic plans drawn
// from a seeded noisy distribution (no server): identical plans rarely alarm, a real slowdown is
// found, one outlier repeat and a noisy zero base make no verdict. And the resampled median's
// closed form checked against every resample of small samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

#include "runstore/compare.h"
#include "runstore/median_bootstrap.h"
#include "tests/support/case_name.h"

namespace qxruns {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

constexpr int kLevels = 10;  // N = 10: 40 comparisons a plan

// The true figure of a script at a level, before noise.
double truth(int level, int test) {
  switch (test) {
    case 1:
      return 0.5 * level;  // Processor Test, seconds
    case 2:
      return 0.3 + 0.1 * level;  // Disk Write, seconds
    case 3:
      return 0;  // Disk cache: a difference of two timings, often 0
    default:
      return 2.0 * (level - 1);  // Locking: conflicts, none for one client
  }
}

// One run of a plan to N = 10: one record per level and script, its figure the truth times a
// log-normal noise of `sigma`; Disk cache is 0 plus a half-normal 3 ms in half the runs.
// `slowdown` multiplies Processor Test at level 5.
Run syntheticRun(std::mt19937_64& random, double sigma, double slowdown) {
  std::normal_distribution<double> normal(0, 1);
  Run run;
  run.outcome = "completed";
  run.clients = kLevels;
  run.records.reserve(4 * kLevels);
  run.scriptNames = {"Processor Test", "Disk Write", "Disk cache", "Locking"};
  for (int level = 1; level <= kLevels; ++level) {
    for (int test = 1; test <= 4; ++test) {
      double value = truth(level, test) * std::exp(sigma * normal(random));
      if (test == 3) value = std::max(0.0, 0.003 * normal(random));
      if (test == 1 && level == 5) value *= slowdown;
      // No worker UID: the figures are all that is compared.
      run.records.emplace_back(std::string(), test, level, 1).Time = value;
    }
  }
  return run;
}

std::vector<Run> syntheticSide(std::mt19937_64& random, int repeats, double sigma,
                               double slowdown = 1) {
  std::vector<Run> runs;
  for (int i = 0; i < repeats; ++i) runs.push_back(syntheticRun(random, sigma, slowdown));
  return runs;
}

bool slowdownFound(const Comparison& c) {
  for (const CompareRow& row : c.rows) {
    if (row.level == 5 && row.test == 1) return row.verdict == Verdict::kSlower;
  }
  return false;
}

struct RateCase {
  const char* name;
  int baseRepeats;
  int newRepeats;
  double sigma;     // the noise of each run's figure (log-normal)
  double slowdown;  // Processor Test at level 5 on the new side
  double maxAlarm;  // plan-wide: the share of comparisons with any "slower" row
  double minFound;  // the share that call the slowed row slower
};

class CompareUnderNoise : public ::testing::TestWithParam<RateCase> {};

// 1,000 comparisons each, all from one seed: the rates are the same on every run of the test.
TEST_P(CompareUnderNoise, KeepsItsRates) {
  const RateCase& rc = GetParam();
  constexpr int kComparisons = 1000;
  std::mt19937_64 random(32);
  int alarms = 0, found = 0;
  for (int i = 0; i < kComparisons; ++i) {
    const auto base = syntheticSide(random, rc.baseRepeats, rc.sigma);
    const auto now = syntheticSide(random, rc.newRepeats, rc.sigma, rc.slowdown);
    const Comparison c = compareRuns(base, now, kDefaultThresholdPct);
    ASSERT_EQ(c.intervals, 4 * kLevels);
    alarms += c.regression;
    found += slowdownFound(c);
  }
  const double alarmRate = static_cast<double>(alarms) / kComparisons;
  const double foundRate = static_cast<double>(found) / kComparisons;
  std::cout << rc.name << ": " << rc.baseRepeats << "/" << rc.newRepeats << " repeats, noise "
            << rc.sigma * 100 << " %, slowdown " << rc.slowdown << ": plan-wide alarm "
            << alarmRate * 100 << " %, slowed row found " << foundRate * 100 << " %\n";
  EXPECT_LE(alarmRate, rc.maxAlarm);
  EXPECT_GE(foundRate, rc.minFound);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompareUnderNoise,
    ::testing::Values(RateCase{"IdenticalPlansRarelyAlarm", 5, 5, 0.04, 1.0, 0.05, 0},
                      RateCase{"IdenticalPlansWithUnequalRepeats", 4, 7, 0.04, 1.0, 0.05, 0},
                      RateCase{"ATwentyPerCentSlowdownIsFound", 5, 5, 0.04, 1.2, 1, 0.8}),
    qxtestsupport::CaseName());

// Level 1 only, Processor Test from `values`, the other scripts fixed.
std::vector<Run> side(std::vector<double> values, double diskCache = 0.5) {
  std::vector<Run> runs;
  for (double v : values) {
    Run run;
    run.clients = 1;
    run.scriptNames = {"Processor Test", "Disk Write", "Disk cache", "Locking"};
    const double figures[] = {v, 0.5, diskCache, 3};
    for (int test = 1; test <= 4; ++test) {
      TClient c(qxscoring::workerUid(1, test, 1), test, 1, 1);
      c.Time = figures[test - 1];
      run.records.push_back(c);
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

TEST(CompareUnderNoise, OneOutlierRepeatMakesNoVerdict) {
  const auto c = compareRuns(side({10, 10.2, 9.9, 10.1, 9.8}), side({10, 31, 9.9, 10.2, 10.1}),
                             kDefaultThresholdPct);
  EXPECT_EQ(c.rows.front().verdict, Verdict::kWithinNoise) << formatComparison(c, "a", "b");
  EXPECT_FALSE(c.regression);
  // And against it, five repeats all beyond the threshold are slower.
  const auto slower = compareRuns(side({10, 10.2, 9.9, 10.1, 9.8}),
                                  side({12, 12.3, 11.9, 12.2, 12.1}), kDefaultThresholdPct);
  EXPECT_EQ(slower.rows.front().verdict, Verdict::kSlower);
  const std::string printed = formatComparison(slower, "a", "b");
  EXPECT_NE(printed.find("      1  Processor Test        10.000000      12.100000     5/5"
                         "      +21.0 %  slower        [+18.0 %, +24.0 %] at 98.75 %"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Holm-corrected over 4 comparisons"), std::string::npos) << printed;
}

TEST(CompareUnderNoise, ANoisyZeroBaseIsSetAgainstTheFloor) {
  const auto c =
      compareRuns(side({1, 1, 1, 1, 1}, 0), side({1, 1, 1, 1, 1}, 0.002), kDefaultThresholdPct);
  const auto noisy =
      compareRuns(side({1, 1, 1, 1, 1}, 0), side({1, 1, 1, 1, 1}, 0.004), kDefaultThresholdPct);
  for (const Comparison& result : {c, noisy}) {
    const CompareRow& diskCache = result.rows[2];
    EXPECT_EQ(diskCache.name, "Disk cache");
    EXPECT_FALSE(diskCache.changePct.has_value());
    EXPECT_EQ(diskCache.verdict, Verdict::kWithinNoise);
    EXPECT_FALSE(result.regression);
  }
  // A base of mixed zeros, and a rise well past the floor.
  std::vector<qxruns::Run> base = side({1, 1, 1, 1, 1}, 0);
  base[1].records[2].Time = 0.004;
  base[3].records[2].Time = 0.001;
  const auto risen = compareRuns(base, side({1, 1, 1, 1, 1}, 0.5), kDefaultThresholdPct);
  EXPECT_EQ(risen.rows[2].verdict, Verdict::kSlower);
  const std::string printed = formatComparison(risen, "a", "b");
  EXPECT_NE(printed.find("+0.5 s  slower        [+0.496, +0.5] s at 98.75 %, floor 0.01 s"),
            std::string::npos)
      << printed;
}

// Every one of the n^n resamples of a small sample, its median counted: the closed form must
// give the same distribution, for odd and even sizes and with tied values.
TEST(ResampledMedian, MatchesEveryResampleCounted) {
  for (const std::vector<double>& sample : std::vector<std::vector<double>>{{3},
                                                                            {1, 2},
                                                                            {4, 1, 3},
                                                                            {1, 2, 3, 4},
                                                                            {2, 2, 5, 7},
                                                                            {5, 1, 4, 2, 3},
                                                                            {1, 1, 2, 3, 5, 8}}) {
    const int n = static_cast<int>(sample.size());
    std::map<double, double> counted;
    int total = 1;
    for (int i = 0; i < n; ++i) total *= n;
    for (int code = 0; code < total; ++code) {
      std::vector<double> draw;
      for (int i = 0, c = code; i < n; ++i, c /= n) draw.push_back(sample[c % n]);
      counted[median(draw)] += 1.0 / total;
    }
    const Discrete d = resampledMedian(sample);
    ASSERT_EQ(d.values.size(), counted.size()) << n;
    std::size_t i = 0;
    for (const auto& [value, prob] : counted) {
      EXPECT_DOUBLE_EQ(d.values[i], value) << n;
      EXPECT_NEAR(d.probs[i], prob, 1e-12) << n << " at " << value;
      ++i;
    }
  }
}

// Beyond the exact pairs the difference is drawn, with a fixed seed: the same figures, the same
// interval, and close to what the closed form says of its tails.
TEST(MedianDifference, DrawsAreSeededAndClose) {
  std::vector<double> base, now;
  for (int i = 0; i < 60; ++i) {
    base.push_back(10 + std::sin(i));
    now.push_back(11 + std::cos(i));
  }
  const MedianDifference a(base, now), b(base, now);
  EXPECT_FALSE(a.exact());
  EXPECT_EQ(a.quantile(0.025), b.quantile(0.025));
  EXPECT_LT(a.quantile(0.025), 1.0);
  EXPECT_GT(a.upperQuantile(0.025), 1.0);
  EXPECT_NEAR(a.below(1.0), 0.5, 0.1);
}

}  // namespace
}  // namespace qxruns
