// What the results chart shows after a drawing pass: one bar series per benchmark script and the
// visible point range. Plain value types built by the scoring pass and handed to the window,
// which draws them in one update bracket; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxscoring {

// A colour as its red, green and blue channels.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kRed{255, 0, 0};       // clRed
inline constexpr Rgb kYellow{255, 255, 0};  // clYellow
inline constexpr Rgb kGreen{0, 128, 0};     // clGreen
inline constexpr Rgb kBlue{0, 0, 255};      // clBlue
inline constexpr Rgb kLime{0, 255, 0};      // clLime
inline constexpr Rgb kBlack{0, 0, 0};

// One bar series: the averages of one script, point q being load level q. Point 0 is a fixed 0
// so that point numbers match load levels. All series share one value range starting at zero.
struct ChartSeries {
  std::string legendText;  // the script's name
  Rgb color;               // bar colour (and line colour)
  Rgb colorTo;             // second colour of the bar's gradient: Lighter(color, 40)
  Rgb lineColor;
  int lineWidth = 2;
  // Only the first script's series shows its value-axis units (major and minor) and the x-axis.
  bool showAxes = false;
  // A kept run drawn beside the current one: lighter colours, a hatched fill.
  bool hatched = false;
  std::vector<double> points;
  friend bool operator==(const ChartSeries&, const ChartSeries&) = default;
};

// Pane 0 of the chart: series in script order (index k - 1 shows script k) and the points
// shown, rangeFrom..rangeTo (1..N, N the client count chosen for the run; 0..0 when empty).
struct ChartModel {
  std::vector<ChartSeries> series;
  int rangeFrom = 0;
  int rangeTo = 0;
  friend bool operator==(const ChartModel&, const ChartModel&) = default;
};

}  // namespace qxscoring
