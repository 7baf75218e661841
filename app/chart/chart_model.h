// The chart layer's model: panes holding series of points and the settings the tool gives
// them (stands for the platform chart view's panes and series). Plain data, no drawing.
// Owned by a ChartView; main thread only.
#pragma once

#include <QColor>
#include <QString>
#include <deque>
#include <functional>
#include <vector>

namespace qxchart {

enum class ChartType { kBar, kStackedArea, kLine };
enum class AutoRange { kNone, kCommonZeroBased };
enum class ValueType { kNormal, kPercentage };
enum class GradientType { kNone, kHorizontal, kVertical };
enum class HeightType { kFixed, kAuto };
enum PaneOption : unsigned { poMoving = 1u << 0, poHorzScroll = 1u << 1, poVertScale = 1u << 2 };

// Colour function of the chart platform: moves each channel c towards 0 by round(c * percent /
// 100), halves away from zero. (Its counterpart Lighter is the scoring's: scoring/draw_chart.h.)
QColor darker(const QColor& c, int percent);

struct Point {
  double value = 0;
  double second = 0;  // the second value of a double point; 0 for single points
};

struct Axis {
  bool visible = true;
  bool autoUnits = false;
  bool majorUnitVisible = true;
  bool minorUnitVisible = true;
};

class Series {
 public:
  explicit Series(std::function<void()> changed) : changed_(std::move(changed)) {}

  void addSinglePoint(double v);
  void addDoublePoint(double v, double second);
  const std::vector<Point>& points() const { return points_; }

  // Every setter reports the change to the view so that it is drawn (once per update bracket).
  void setAutoRange(AutoRange v) { set(autoRange_, v); }
  AutoRange autoRange() const { return autoRange_; }
  void setChartType(ChartType v) { set(chartType_, v); }
  ChartType chartType() const { return chartType_; }
  void setColor(QColor v) { set(color_, v); }
  QColor color() const { return color_; }
  void setColorTo(QColor v) { set(colorTo_, v); }
  QColor colorTo() const { return colorTo_; }
  void setLineColor(QColor v) { set(lineColor_, v); }
  QColor lineColor() const { return lineColor_; }
  void setBorderColor(QColor v) { set(borderColor_, v); }
  QColor borderColor() const { return borderColor_; }
  void setLineWidth(int v) { set(lineWidth_, v); }
  int lineWidth() const { return lineWidth_; }
  void setLegendText(QString v) { set(legendText_, std::move(v)); }
  const QString& legendText() const { return legendText_; }
  void setGradientType(GradientType v) { set(gradientType_, v); }
  GradientType gradientType() const { return gradientType_; }
  void setValueType(ValueType v) { set(valueType_, v); }
  ValueType valueType() const { return valueType_; }
  void setValueFormat(QString v) { set(valueFormat_, std::move(v)); }
  const QString& valueFormat() const { return valueFormat_; }
  void setValueWidth(int v) { set(valueWidth_, v); }
  int valueWidth() const { return valueWidth_; }
  void setYAxis(Axis v) { set(yAxis_, v); }
  const Axis& yAxis() const { return yAxis_; }
  void setXAxis(Axis v) { set(xAxis_, v); }
  const Axis& xAxis() const { return xAxis_; }
  // A hatched bar is filled with diagonal lines of Color instead of its gradient.
  void setHatched(bool v) { set(hatched_, v); }
  bool hatched() const { return hatched_; }

 private:
  template <class T, class U>
  void set(T& field, U&& v) {
    field = std::forward<U>(v);
    changed_();
  }

  std::function<void()> changed_;
  std::vector<Point> points_;
  AutoRange autoRange_ = AutoRange::kNone;
  ChartType chartType_ = ChartType::kLine;
  QColor color_{Qt::red};
  QColor colorTo_{Qt::red};
  QColor lineColor_{Qt::black};
  QColor borderColor_{Qt::black};
  int lineWidth_ = 1;
  QString legendText_;
  GradientType gradientType_ = GradientType::kVertical;
  ValueType valueType_ = ValueType::kNormal;
  QString valueFormat_;
  int valueWidth_ = 0;
  Axis yAxis_;
  Axis xAxis_;
  bool hatched_ = false;
};

class Pane {
 public:
  explicit Pane(std::function<void()> changed) : changed_(std::move(changed)) {}

  // Series: added at the end, referenced by index; Clear removes them all.
  Series& addSeries();
  void clearSeries();
  int seriesCount() const { return static_cast<int>(series_.size()); }
  Series& series(int i) { return series_.at(static_cast<std::size_t>(i)); }
  const Series& series(int i) const { return series_.at(static_cast<std::size_t>(i)); }

  void setName(QString v) { set(name_, std::move(v)); }
  const QString& name() const { return name_; }
  void setTitle(QString v) { set(title_, std::move(v)); }
  const QString& title() const { return title_; }
  void setXAxisCaption(QString v) { set(xCaption_, std::move(v)); }
  const QString& xAxisCaption() const { return xCaption_; }
  void setYAxisCaption(QString v) { set(yCaption_, std::move(v)); }
  const QString& yAxisCaption() const { return yCaption_; }
  void setYAxisWidth(int v) { set(yAxisWidth_, v); }
  int yAxisWidth() const { return yAxisWidth_; }
  void setYGrid(bool visible, double majorDistance, double minorDistance);
  bool yGridVisible() const { return yGridVisible_; }
  double yGridMajorDistance() const { return yGridMajor_; }
  double yGridMinorDistance() const { return yGridMinor_; }
  void setBandDistance(int v) { set(bandDistance_, v); }
  int bandDistance() const { return bandDistance_; }
  void setValueTotals(bool v) { set(valueTotals_, v); }
  bool valueTotals() const { return valueTotals_; }

  void addOptions(unsigned options) { set(options_, options_ | options); }
  unsigned options() const { return options_; }
  void setHeightType(HeightType v) { set(heightType_, v); }
  HeightType heightType() const { return heightType_; }
  // The first and last point number shown.
  void setRange(int from, int to);
  int rangeFrom() const { return rangeFrom_; }
  int rangeTo() const { return rangeTo_; }

 private:
  template <class T, class U>
  void set(T& field, U&& v) {
    field = std::forward<U>(v);
    changed_();
  }

  std::function<void()> changed_;
  std::deque<Series> series_;  // deque: references to earlier series stay valid on add
  QString name_;
  QString title_;
  QString xCaption_;
  QString yCaption_;
  int yAxisWidth_ = 40;
  bool yGridVisible_ = false;
  double yGridMajor_ = 0;
  double yGridMinor_ = 0;
  int bandDistance_ = 0;
  bool valueTotals_ = false;
  unsigned options_ = 0;
  HeightType heightType_ = HeightType::kFixed;
  int rangeFrom_ = 0;
  int rangeTo_ = 20;
};

}  // namespace qxchart
