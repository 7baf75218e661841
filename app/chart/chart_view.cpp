#include "app/chart/chart_view.h"

#include <QLinearGradient>
#include <QResizeEvent>
#include <QtCharts/QAreaSeries>
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>
#include <vector>

namespace qxchart {

namespace {

// The smallest of 1, 2, 5 times a power of ten at or above v, so the value axis ends on a
// round number.
double niceCeiling(double v) {
  if (!(v > 0) || !std::isfinite(v)) return 1;
  const double magnitude = std::pow(10.0, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * magnitude >= v) return m * magnitude;
  return 10 * magnitude;
}

}  // namespace

ChartView::ChartView(QWidget* parent)
    : QChartView(parent),
      categoryAxis_(new QBarCategoryAxis),
      xValueAxis_(new QValueAxis),
      yAxis_(new QValueAxis) {
  panes_.emplace_back([this] { changed(); });
  setRenderHint(QPainter::Antialiasing);
  chart()->setBackgroundBrush(Qt::white);
  chart()->legend()->setAlignment(Qt::AlignRight);  // entries stacked, one per line
  chart()->legend()->detachFromChart();
  chart()->addAxis(categoryAxis_, Qt::AlignBottom);
  chart()->addAxis(xValueAxis_, Qt::AlignBottom);
  chart()->addAxis(yAxis_, Qt::AlignLeft);
  xValueAxis_->setLabelFormat(QStringLiteral("%.0f"));
  plotMargins_ = chart()->margins();
  draw();
}

void ChartView::setUpValueAxis(const Pane& pane, double top) {
  QValueAxis* axis = yAxis_;
  const double major = pane.yGridMajorDistance();
  // The axis spans at least one grid unit: values all below it (a run of zeros, say) would
  // otherwise leave the axis with the single label 0 and no grid.
  const double axisTop = std::max(niceCeiling(top), major > 0 ? major : 0.0);
  axis->setRange(0, axisTop);
  axis->setTitleText(pane.yAxisCaption());
  axis->setTitleFont(font());
  axis->setLabelsFont(font());
  axis->setGridLineVisible(pane.yGridVisible());
  axis->setMinorGridLineVisible(pane.yGridVisible());
  // Fixed unit distance while it gives a readable number of lines; otherwise automatic units.
  if (major > 0 && axisTop / major <= 20) {
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setTickAnchor(0);
    axis->setTickInterval(major);
    const double minor = pane.yGridMinorDistance();
    axis->setMinorTickCount(
        minor > 0 ? std::max(0, static_cast<int>(std::lround(major / minor)) - 1) : 0);
    axis->setLabelFormat(QStringLiteral("%g"));
  } else {
    axis->setTickType(QValueAxis::TicksFixed);
    axis->setTickCount(6);
    axis->setMinorTickCount(0);
    axis->setLabelFormat(QStringLiteral("%.3g"));
  }
}

void ChartView::beginUpdate() {
  ++updateDepth_;
}

void ChartView::endUpdate() {
  if (updateDepth_ == 0) return;
  if (--updateDepth_ == 0 && dirty_) draw();
}

void ChartView::changed() {
  if (updateDepth_ > 0)
    dirty_ = true;
  else
    draw();
}

void ChartView::draw() {
  dirty_ = false;
  ++drawCount_;
  QChart* c = chart();
  c->removeAllSeries();
  const Pane& pane = panes_.front();
  c->setTitle(pane.title());
  c->setTitleFont(font());
  c->legend()->setFont(font());
  c->legend()->setVisible(pane.seriesCount() > 0);

  bool anyArea = false;
  for (int i = 0; i < pane.seriesCount(); ++i)
    if (pane.series(i).chartType() == ChartType::kStackedArea) anyArea = true;
  if (anyArea)
    drawStackedAreas(pane);
  else
    drawBars(pane);
  placeLegend();
}

void ChartView::drawBars(const Pane& pane) {
  QChart* c = chart();
  const int from = std::max(0, pane.rangeFrom());
  const int to = std::max(from, pane.rangeTo());

  auto* bars = new QBarSeries;
  double top = 0;
  for (int i = 0; i < pane.seriesCount(); ++i) {
    const Series& s = pane.series(i);
    if (s.chartType() != ChartType::kBar) continue;
    auto* set = new QBarSet(s.legendText());
    for (int p = from; p <= to; ++p) {
      const double v = p < static_cast<int>(s.points().size())
                           ? s.points()[static_cast<std::size_t>(p)].value
                           : 0;
      *set << v;
      if (s.autoRange() == AutoRange::kCommonZeroBased) top = std::max(top, v);
    }
    if (s.hatched()) {
      set->setBrush(QBrush(s.color(), Qt::BDiagPattern));
    } else {
      // Gradient from Color at the foot of the bar to ColorTo at its top.
      QLinearGradient g(0, 1, 0, 0);
      g.setCoordinateMode(QGradient::ObjectBoundingMode);
      g.setColorAt(0, s.color());
      g.setColorAt(1, s.colorTo());
      set->setBrush(g);
    }
    set->setPen(QPen(s.lineColor(), s.lineWidth()));
    bars->append(set);
  }
  c->addSeries(bars);

  // Every series shares the first series' axes; its settings decide what is shown.
  const bool axesVisible = pane.seriesCount() == 0 || pane.series(0).xAxis().visible;
  QBarCategoryAxis* x = categoryAxis_;
  QStringList categories;
  for (int p = from; p <= to; ++p) categories << QString::number(p);
  x->setCategories(categories);
  x->setTitleText(pane.xAxisCaption());
  x->setTitleFont(font());
  x->setLabelsFont(font());
  x->setLabelsVisible(axesVisible);
  x->setVisible(true);
  xValueAxis_->setVisible(false);
  bars->attachAxis(x);

  setUpValueAxis(pane, top);
  yAxis_->setLabelsVisible(pane.seriesCount() == 0 || pane.series(0).yAxis().majorUnitVisible);
  bars->attachAxis(yAxis_);
}

void ChartView::drawStackedAreas(const Pane& pane) {
  QChart* c = chart();
  std::vector<const Series*> areas;
  std::size_t points = 0;
  for (int i = 0; i < pane.seriesCount(); ++i) {
    const Series& s = pane.series(i);
    if (s.chartType() != ChartType::kStackedArea) continue;
    areas.push_back(&s);
    points = std::max(points, s.points().size());
  }
  const bool percentage = !areas.empty() && areas.front()->valueType() == ValueType::kPercentage;

  // Column totals for percentage stacking.
  std::vector<double> totals(points, 0);
  for (const Series* s : areas)
    for (std::size_t p = 0; p < s->points().size(); ++p) totals[p] += s->points()[p].value;

  QValueAxis* x = xValueAxis_;
  x->setTitleText(pane.xAxisCaption());
  x->setTitleFont(font());
  x->setLabelsFont(font());
  x->setVisible(true);
  categoryAxis_->setVisible(false);

  std::vector<double> base(points, 0);
  double top = 0;
  double xMax = 0;
  for (const Series* s : areas) {
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    for (std::size_t p = 0; p < points; ++p) {
      const double xv = p < s->points().size() ? s->points()[p].second : static_cast<double>(p);
      double v = p < s->points().size() ? s->points()[p].value : 0;
      if (percentage) v = totals[p] > 0 ? v * 100 / totals[p] : 0;
      lower->append(xv, base[p]);
      base[p] += v;
      upper->append(xv, base[p]);
      top = std::max(top, base[p]);
      xMax = std::max(xMax, xv);
    }
    auto* area = new QAreaSeries(upper, lower);
    area->setName(s->legendText());
    QLinearGradient g(0, 0, 1, 0);
    g.setCoordinateMode(QGradient::ObjectBoundingMode);
    if (s->gradientType() == GradientType::kVertical) g = QLinearGradient(0, 1, 0, 0);
    g.setCoordinateMode(QGradient::ObjectBoundingMode);
    g.setColorAt(0, s->color());
    g.setColorAt(1, s->colorTo());
    area->setBrush(g);
    area->setPen(QPen(s->borderColor(), s->lineWidth()));
    c->addSeries(area);
    area->attachAxis(x);
  }
  x->setRange(0, std::max(1.0, xMax));
  // One label per whole step while that stays readable.
  x->setTickCount(xMax <= 20 ? static_cast<int>(std::max(1.0, xMax)) + 1 : 6);
  setUpValueAxis(pane, percentage ? 100 : top);
  yAxis_->setLabelsVisible(true);
  for (QAbstractSeries* s : c->series()) s->attachAxis(yAxis_);
}

void ChartView::placeLegend() {
  // Legend at the top right of the view, sized from its entries (a detached legend does not
  // know its own size until it has been laid out), in a right margin as wide as itself.
  QLegend* legend = chart()->legend();
  const QFontMetrics fm(font());
  const Pane& pane = panes_.front();
  int textWidth = 0;
  for (int i = 0; i < pane.seriesCount(); ++i)
    textWidth = std::max(textWidth, fm.horizontalAdvance(pane.series(i).legendText()));
  const int rows = std::max(1, pane.seriesCount());
  const qreal w = textWidth + fm.height() + 48;
  const qreal h = rows * (fm.height() + 12) + 16;
  const QRectF area = chart()->rect();
  legend->setGeometry(QRectF(area.right() - w - 8, area.top() + 8, w, h));
  legend->update();
  // The plot gives the legend its width, so that no number of series puts it over the bars.
  QMargins margins = plotMargins_;
  if (legend->isVisible()) margins.setRight(std::max(margins.right(), static_cast<int>(w) + 16));
  chart()->setMargins(margins);
}

void ChartView::resizeEvent(QResizeEvent* event) {
  QChartView::resizeEvent(event);
  placeLegend();
}

}  // namespace qxchart
