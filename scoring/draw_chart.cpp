// DrawChart's arithmetic. Averages run in long double (the tool's extended precision); a score
// is computed in long double and converted to double before rounding, as the display expects.
#include "scoring/draw_chart.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace qxscoring {

std::int32_t RoundCorrect(double R) {
  if (std::isnan(R)) return 0;
  const double whole = std::trunc(R);
  if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  const auto result = static_cast<std::int32_t>(whole);
  return (R - whole) >= 0.5 ? result + 1 : result;
}

Rgb Lighter(Rgb color, int percent) {
  auto channel = [percent](std::uint8_t c) {
    const double add = std::round((255.0 - c) * percent / 100.0);  // halves away from zero
    const double v = c + add;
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
  if (!std::isfinite(q)) return 0;
  return RoundCorrect(q);
}

std::string formatResult(long double value, const std::locale& locale) {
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
    if (r.Thread == r.Pass) {
      total += r.Time;
      const long double score = total / r.Pass;
      d.averages.push_back(score);
      if (r.Test >= 1) d.chart.series[r.Test - 1].points.push_back(static_cast<double>(score));
      if (r.Test == 1) processorScore = score;
      if (r.Test == 2) diskScore = score;
      if (processorScore > -1 && diskScore > -1) {
        d.scoreLines.push_back(
            fmt::format("Clients: {}. Score : {}", r.Pass, scoreOf(processorScore, diskScore)));
        processorScore = -1;
        diskScore = -1;
      }
      total = 0;
    } else {
      total += r.Time;
    }
    d.logLines.push_back(r.Host + " : " + formatResult(r.Time, locale));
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

}  // namespace qxscoring
