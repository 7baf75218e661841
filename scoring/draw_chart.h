// The computation side of DrawChart: from the result records to the chart model, the Scores
// lines, the Logs result lines, the "average" values and the overall score with its colour.
// Pure functions over a copy of the records; no lock is held while computing.
#pragma once

#include <cstdint>
#include <locale>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scoring/results_chart.h"
#include "scoring/tclient.h"

namespace qxscoring {

// Integer part of R (toward zero), plus 1 when the fractional part is 0.5 or more: halves go up
// for R >= 0, and -2.5 gives -2. R beyond the 32-bit range saturates; NaN gives 0.
std::int32_t RoundCorrect(double R);

// Each channel c becomes c + round((255 - c) * percent / 100), halves away from zero.
Rgb Lighter(Rgb color, int percent);

// The bar colour of script number k (1..4): red, yellow, green, blue; black outside 1..4.
Rgb lineColor(int scriptNumber);

// The score of two times: RoundCorrect(130 / sqrt(t1^2 + t2^2)). When the quotient has no
// finite value (both times 0) the score is 0: a run without usable times scores nothing.
std::int32_t scoreOf(long double t1, long double t2);

// A result as the Logs page shows it: pattern "0.000000" with the locale's decimal separator.
std::string formatResult(long double value, const std::locale& locale);

// Everything one drawing pass produces, in the order the window applies it.
struct Drawing {
  ChartModel chart;
  std::vector<long double> averages;    // one per closed group, registry order ("average")
  std::vector<std::string> scoreLines;  // the Scores page, after clearing it
  std::vector<std::pair<int, std::int32_t>> levelScores;  // (level, score) of each score line
  std::vector<std::string> logLines;  // appended to the Logs page, one per record
  std::int32_t finalScore = 0;        // from the single-client results of load level 1
  std::string labelText;              // finalScore in decimal
  Rgb labelColor;                     // red below 5, else lime
};

// One drawing pass over `records` (registry order). `scriptNames[k - 1]` is the legend of
// script k; `maxClients` is the run's client count (the visible points 1..maxClients).
Drawing computeDrawing(const std::vector<TClient>& records,
                       const std::vector<std::string>& scriptNames, int maxClients,
                       const std::locale& locale);

// A kept run drawn beside the current one: its chart averages (points[k - 1][q] is script k's
// average at level q, point 0 a fixed 0, as a drawing's series) and its score per level.
struct Baseline {
  std::vector<std::vector<double>> points;
  std::map<int, std::int32_t> scores;
};

// The baseline of a kept run's records, computed as a drawing pass computes the chart.
Baseline baselineOf(const std::vector<TClient>& records);

// Adds `baseline` to `drawing`: after the scripts' series, one series per script named
// "<script> (baseline)", in the script's colours made lighter and hatched, with the baseline's
// averages at the levels the drawing has (0 where the baseline lacks one); and each score line
// whose level the baseline scored gains " (baseline S, +C.C %)".
void addBaseline(Drawing& drawing, const Baseline& baseline);

}  // namespace qxscoring
