/*
 * Adds three percentage-stacked area series to pane 0 and gives them constant values, drawing only
 * once when the bracket closes.
 */
#include "app/chart/chart_demo.h"

#include "app/chart/chart_view.h"

namespace qxchart {

void fillDemo(ChartView& chart) {
  const QColor colours[] = {QColor(94, 168, 79), QColor(121, 159, 184), QColor(255, 163, 43)};
  Pane& pane = chart.pane(0);
  chart.beginUpdate();
  for (const QColor& colour : colours) {
    Series& s = pane.addSeries();
    s.setAutoRange(AutoRange::kCommonZeroBased);
    s.setChartType(ChartType::kStackedArea);
    s.setLineColor(Qt::black);
    s.setGradientType(GradientType::kHorizontal);
    s.setColor(colour);
    s.setColorTo(darker(colour, 35));
    s.setValueType(ValueType::kPercentage);
    s.setValueFormat(QStringLiteral("%.0f"));
    s.setBorderColor(Qt::black);
    s.setLineWidth(1);
    s.setValueWidth(100);
  }
  // By position: the three new series when the pane was empty.
  for (int x = 0; x <= 10; ++x) {
    // In a pane that was empty each x totals 160, so the bands take 6.25, 31.25 and 62.5 percent
    // and their upper edges lie at 6.25, 37.5 and 100.
    pane.series(0).addDoublePoint(10, x);
    pane.series(1).addDoublePoint(50, x);
    pane.series(2).addDoublePoint(100, x);
  }
  chart.endUpdate();
}

}  // namespace qxchart
