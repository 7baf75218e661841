// DrawChart's arithmetic. Averages run in long double (the tool's extended precision); a score
// is computed in long double and converted to double before rounding, as the display expects.
#include "scoring/draw_chart.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace qxscoring {

// Turns the result records of a run, in one forward pass, into chart series, score lines, log
// lines and a label. The pass carries a running total and two pending averages from record to
// record, so records must arrive grouped by level and script, with the client whose number equals
// the level last. Scores go through scoreOf and RoundCorrect, colours through lineColor and
// Lighter. A kept run goes through the same pass in baselineOf, and addBaseline then extends a
// drawing already computed; it takes each series present as a script, so it belongs once, after
// the pass.
std::int32_t RoundCorrect(double R) {
  if (std::isnan(R)) return 0;
  const double whole = std::trunc(R);
  // The range tests come before the cast because converting an out-of-range double to an integer
  // is undefined. They also keep result + 1 from overflowing: 2147483646.5 still becomes
  // 2147483647.
  if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  const auto result = static_cast<std::int32_t>(whole);
  // For negative R the difference is zero or negative, so nothing is added: -2.9 gives -2 just as
  // -2.5 does.
  return (R - whole) >= 0.5 ? result + 1 : result;
}

Rgb Lighter(Rgb color, int percent) {
  auto channel = [percent](std::uint8_t c) {
    const double add = std::round((255.0 - c) * percent / 100.0);  // halves away from zero
    const double v = c + add;
    // The clamp matters for a percent outside 0..100, where v would not fit the byte it is
    // narrowed to.
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  };
  return Rgb{channel(color.r), channel(color.g), channel(color.b)};
}

Rgb lineColor(int scriptNumber) {
  static constexpr Rgb kLine[] = {kRed, kYellow, kGreen, kBlue};
  if (scriptNumber < 1 || scriptNumber > 4) return kBlack;
  return kLine[scriptNumber - 1];
}

std::int32_t scoreOf(long double t1, long double t2) {
  const long double quotient = 130.0L / std::sqrt(t1 * t1 + t2 * t2);
  const double q = static_cast<double>(quotient);
  // Tested after the conversion, so a quotient too large for a double also gives 0. Without this,
  // two zero times would give infinity, which RoundCorrect turns into the largest int32.
  if (!std::isfinite(q)) return 0;
  return RoundCorrect(q);
}

std::string formatResult(long double value, const std::locale& locale) {
  // This format ignores locales: it writes a '.' and no digit grouping, so swapping that one
  // character is enough.
  std::string text = fmt::format("{:.6f}", static_cast<double>(value));
  const char point = std::use_facet<std::numpunct<char>>(locale).decimal_point();
  for (char& c : text) {
    if (c == '.') c = point;
  }
  return text;
}

Drawing computeDrawing(const std::vector<TClient>& records,
                       const std::vector<std::string>& scriptNames, int maxClients,
                       const std::locale& locale) {
  Drawing d;
  long double total = 0;
  long double processorScore = -1;  // average of script 1 at the current level; -1: not yet
  long double diskScore = -1;       // average of script 2 at the current level
  long double firstProcessor = 0;   // script 1 at load level 1
  long double firstWrite = 0;       // script 2 at load level 1

  for (const TClient& r : records) {
    // Set inside the loop, so a run without records keeps the chart's empty range 0..0.
    d.chart.rangeFrom = 1;
    d.chart.rangeTo = maxClients;
    // Records come in planning order, so series k appears when script k is first met; the loop
    // only matters for a registry out of that order, which must not index past the series.
    while (static_cast<int>(d.chart.series.size()) < r.Test) {
      const int k = static_cast<int>(d.chart.series.size()) + 1;
      ChartSeries s;
      s.points.push_back(0);
      s.color = lineColor(k);
      s.colorTo = Lighter(s.color, 40);
      s.lineColor = s.color;
      s.lineWidth = 2;
      s.legendText = k <= static_cast<int>(scriptNames.size()) ? scriptNames[k - 1] : "";
      s.showAxes = (k == 1);
      d.chart.series.push_back(std::move(s));
    }
    // The group's last client closes it. At level 2 with times 30 and 0, client 1 adds 30 and
    // client 2 closes with 30 / 2 = 15; a failed worker's 0 still counts in the divisor.
    if (r.Thread == r.Pass) {
      total += r.Time;
      const long double score = total / r.Pass;
      d.averages.push_back(score);
      // A script number below 1 creates no series above, so it must not be used as an index here.
      if (r.Test >= 1) d.chart.series[r.Test - 1].points.push_back(static_cast<double>(score));
      if (r.Test == 1) processorScore = score;
      if (r.Test == 2) diskScore = score;
      // An average of 0 is a real result, which is why -1 marks a missing one. Resetting both
      // makes the next level wait for its own two averages.
      if (processorScore > -1 && diskScore > -1) {
        const std::int32_t levelScore = scoreOf(processorScore, diskScore);
        d.scoreLines.push_back(fmt::format("Clients: {}. Score : {}", r.Pass, levelScore));
        d.levelScores.emplace_back(r.Pass, levelScore);
        processorScore = -1;
        diskScore = -1;
      }
      total = 0;
    } else {
      total += r.Time;
    }
    d.logLines.push_back(r.Host + " : " + formatResult(r.Time, locale));
    // Level 1 has a single client, so its time is already the average.
    if (r.Pass == 1) {
      if (r.Test == 1) firstProcessor = r.Time;
      if (r.Test == 2) firstWrite = r.Time;
    }
  }

  d.finalScore = scoreOf(firstProcessor, firstWrite);
  d.labelText = std::to_string(d.finalScore);
  d.labelColor = d.finalScore < 5 ? kRed : kLime;
  return d;
}

Baseline baselineOf(const std::vector<TClient>& records) {
  // The names, client count and locale passed here affect only parts of the drawing that the
  // baseline does not take.
  const Drawing d = computeDrawing(records, {}, 0, std::locale::classic());
  Baseline b;
  for (const ChartSeries& s : d.chart.series) b.points.push_back(s.points);
  b.scores.insert(d.levelScores.begin(), d.levelScores.end());
  return b;
}

void addBaseline(Drawing& drawing, const Baseline& baseline) {
  // Counted before the loop, because the loop appends to the same vector. For the same reason
  // `current` is not used after the push_back, which may move the series.
  const std::size_t scripts = drawing.chart.series.size();
  for (std::size_t k = 0; k < scripts; ++k) {
    const ChartSeries& current = drawing.chart.series[k];
    ChartSeries s;
    s.legendText = current.legendText + " (baseline)";
    s.color = Lighter(current.color, 60);
    s.colorTo = Lighter(current.colorTo, 60);
    s.lineColor = s.color;
    s.lineWidth = current.lineWidth;
    s.hatched = true;
    s.points.push_back(0);
    const std::vector<double>* kept = k < baseline.points.size() ? &baseline.points[k] : nullptr;
    for (std::size_t p = 1; p < current.points.size(); ++p) {
      s.points.push_back(kept != nullptr && p < kept->size() ? (*kept)[p] : 0);
    }
    drawing.chart.series.push_back(std::move(s));
  }
  for (std::size_t i = 0; i < drawing.levelScores.size(); ++i) {
    // Score lines and level scores are appended together in the pass, so index i means the same
    // level in both.
    const auto [level, score] = drawing.levelScores[i];
    const auto kept = baseline.scores.find(level);
    if (kept == baseline.scores.end()) continue;
    // A baseline score of 0 cannot be divided by, so its line shows no change. Otherwise 7 against
    // 5 gives (7 - 5) * 100 / 5 = +40.0 %.
    drawing.scoreLines[i] += kept->second != 0
                                 ? fmt::format(" (baseline {}, {:+.1f} %)", kept->second,
                                               (score - kept->second) * 100.0 / kept->second)
                                 : fmt::format(" (baseline {})", kept->second);
  }
}

}  // namespace qxscoring
