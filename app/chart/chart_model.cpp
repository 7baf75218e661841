/*
 * Changes the chart's data and reports each change through a callback, which lets the view redraw
 * at once or wait for its update bracket to end.
 */
#include "app/chart/chart_model.h"

#include <algorithm>
#include <cmath>

namespace qxchart {

namespace {
// A channel of 10 darkened by 35 percent gives -3.5, rounded to -4, hence 6.
int channelTowards(int c, int target, int percent) {
  // std::lround rounds halves away from zero.
  const long step = std::lround(static_cast<double>(target - c) * percent / 100.0);
  return std::clamp(static_cast<int>(c + step), 0, 255);
}
}  // namespace

QColor darker(const QColor& c, int percent) {
  return QColor(channelTowards(c.red(), 0, percent), channelTowards(c.green(), 0, percent),
                channelTowards(c.blue(), 0, percent));
}

void Series::addSinglePoint(double v) {
  points_.push_back({v, 0});
  changed_();
}

void Series::addDoublePoint(double v, double second) {
  points_.push_back({v, second});
  changed_();
}

Series& Pane::addSeries() {
  // The series gets a copy of the pane's callback, so its own setters reach the view too.
  Series& s = series_.emplace_back(changed_);
  changed_();
  return s;
}

void Pane::clearSeries() {
  // References obtained from addSeries dangle after this.
  series_.clear();
  changed_();
}

void Pane::setYGrid(bool visible, double majorDistance, double minorDistance) {
  yGridVisible_ = visible;
  yGridMajor_ = majorDistance;
  yGridMinor_ = minorDistance;
  changed_();
}

void Pane::setRange(int from, int to) {
  rangeFrom_ = from;
  rangeTo_ = to;
  changed_();
}

}  // namespace qxchart
