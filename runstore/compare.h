// Two sides compared level by level and script by script: each side one run or the repeats of
// one series. With repeats on both sides, the change of the median with a confidence interval,
// Holm-corrected over the comparisons; with one run on a side, the medians against a noise band
// and a threshold (both rules are written in docs/report.md). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runstore/run.h"

namespace qxruns {

inline constexpr double kDefaultThresholdPct = 5.0;
// The confidence of the whole plan's intervals together: Holm shares the rest, 5 %, among them.
inline constexpr double kPlanConfidence = 0.95;
// Below these base medians a change in per cent means nothing (a base of 0 has none): the
// difference itself is set against the floor, in the figure's own unit.
inline constexpr double kFloorSeconds = 0.01;
inline constexpr double kFloorConflicts = 1.0;
// Fewer repeats than this on a side and the intervals alarm more often than they say
// (docs/report.md gives the rates measured): the output warns.
inline constexpr int kTrustedRepeats = 5;

enum class Verdict { kFaster, kSlower, kWithinNoise };
const char* verdictText(Verdict v);  // "faster", "slower", "within noise"

// How a row was decided.
enum class Rule {
  kInterval,  // repeats on both sides: the interval of the change against the threshold
  kBand,      // one run on a side: the median against the noise band and the threshold
};

// One level and script that both sides ran. Every figure is lower-is-better: seconds for the
// first three scripts, lock conflicts for "Locking".
struct CompareRow {
  int level = 0;
  int test = 0;
  std::string name;
  double base = 0;   // the base side's median
  double now = 0;    // the new side's median
  int baseRuns = 0;  // how many figures each median is of
  int newRuns = 0;
  // The change in per cent of the base median; none when the base median is below its floor,
  // where the difference now - base is set against `floor` instead.
  std::optional<double> changePct;
  double floor = 0;  // kFloorSeconds or kFloorConflicts, by the script's unit
  Rule rule = Rule::kBand;
  // kInterval: the interval of now - base (in the figure's unit) at `confidence`, the level
  // Holm gave this row among the plan's comparisons.
  double low = 0, high = 0;
  double confidence = 0;
  // kBand: the noise band the new median was set against.
  double bandLow = 0, bandHigh = 0;
  Verdict verdict = Verdict::kWithinNoise;
};

// The unit of script `test`'s figure: "conflicts" for "Locking" (script 4), else "s".
const char* unitOf(int test);

struct Comparison {
  std::vector<std::string> warnings;  // what differs between the two sides' setups
  bool noiseBand = false;             // a side had repeats, so a band was measured
  int intervals = 0;  // rows decided by an interval: the number of comparisons Holm corrects for
  int bands = 0;      // rows decided by the band rule (one run on a side)
  double thresholdPct = kDefaultThresholdPct;
  std::vector<CompareRow> rows;  // level, then script
  std::vector<int> onlyBase;     // levels only the base ran
  std::vector<int> onlyNew;
  std::optional<double> baseScore;  // the median overall score of each side
  std::optional<double> newScore;
  bool regression = false;  // a row is slower beyond the threshold and the noise
};

// Compares `now` with `base` (each at least one run).
Comparison compareRuns(const std::vector<Run>& base, const std::vector<Run>& now,
                       double thresholdPct);

// A row's change as printed: "+12.3 %", or "+0.0021 s" against a floor.
std::string changeText(const CompareRow& row);
// The numbers a row was decided on: "[+8.1 %, +30.2 %] at 99.88 %",
// "[-0.0010, +0.0040] s at 99.88 %, floor 0.01 s", or "band [9.000000, 10.500000]".
std::string decidedOnText(const CompareRow& row);
// What the verdict means, one line per rule in use, as printed above the rows.
std::vector<std::string> ruleLines(const Comparison& c);

// The comparison as `qxbench compare` prints it; `baseName` and `newName` say what each side is.
std::string formatComparison(const Comparison& c, const std::string& baseName,
                             const std::string& newName);

// One level and script over the repeats of a series: the median of the runs' averages and
// their spread, lowest to highest (lower is better, as in CompareRow).
struct RepeatRow {
  int level = 0;
  int test = 0;
  std::string name;
  int runs = 0;  // how many of the repeats ran it
  double median = 0;
  double low = 0;
  double high = 0;
};

// Every level and script the runs ran, level first, then script.
std::vector<RepeatRow> summarizeRepeats(const std::vector<Run>& runs);

// "L2 Disk Write: median 1.234567, spread 1.200000 to 1.300000 (8.1 % of the median), 3 runs"
// (no per cent when the median is 0).
std::string formatRepeatRow(const RepeatRow& row);

// A one-line description of a run for a heading: server, host, alias, N, start.
std::string describeRun(const Run& run);

double median(std::vector<double> values);

}  // namespace qxruns
