// Two sides compared level by level and script by script: each side one run or the repeats of
// one series, their medians set against each other with a threshold and, where repeats give
// one, a noise band (the rule is written in docs/report.md). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runstore/run.h"

namespace qxruns {

inline constexpr double kDefaultThresholdPct = 5.0;

enum class Verdict { kFaster, kSlower, kWithinNoise };
const char* verdictText(Verdict v);  // "faster", "slower", "within noise"

// One level and script that both sides ran. Every figure is lower-is-better: seconds for the
// first three scripts, lock conflicts for "Locking".
struct CompareRow {
  int level = 0;
  int test = 0;
  std::string name;
  double base = 0;                  // the base side's median
  double now = 0;                   // the new side's median
  std::optional<double> changePct;  // none when the base is 0
  Verdict verdict = Verdict::kWithinNoise;
};

struct Comparison {
  std::vector<std::string> warnings;  // what differs between the two sides' setups
  bool noiseBand = false;             // a side had repeats, so a band was measured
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

// The comparison as `qxbench compare` prints it; `baseName` and `newName` say what each side is.
std::string formatComparison(const Comparison& c, const std::string& baseName,
                             const std::string& newName);

// A one-line description of a run for a heading: server, host, alias, N, start.
std::string describeRun(const Run& run);

// `text` safe to print on a terminal: control characters (escape sequences included) and
// backslashes are written as \xNN and \\, so stored text is shown as data, never obeyed.
std::string printable(std::string_view text);

double median(std::vector<double> values);

}  // namespace qxruns
