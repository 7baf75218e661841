// The chart layer: colour functions, the update bracket, and what the bars and the stacked
// percentage areas turn into on the Qt Charts side.
#include <QtCharts/QAreaSeries>
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <QtTest>

#include "app/chart/chart_demo.h"
#include "app/chart/chart_view.h"

using namespace qxchart;

// Tests drive the charts through ChartView, Pane and Series, then read the result back from the
// QChart underneath. Every test that needs a view builds its own, so none depends on what another
// left behind or on the order they run in.
class ChartTest : public QObject {
  Q_OBJECT

 private:
  // Four bar series of one point each (after the fixed point 0), shown over 1..rangeTo.
  static void fillBars(ChartView& view, int rangeTo) {
    const QColor colours[] = {Qt::red, Qt::yellow, QColor(0, 128, 0), Qt::blue};
    // Each colour 40 % lighter, as the scoring gives the bars' second colour.
    const QColor coloursTo[] = {QColor(255, 102, 102), QColor(255, 255, 102), QColor(102, 179, 102),
                                QColor(102, 102, 255)};
    Pane& pane = view.pane(0);
    // The bracket turns all the changes below into one drawing, which
    // changesInsideABracketAreDrawnOnce counts on.
    view.beginUpdate();
    pane.clearSeries();
    pane.setRange(1, rangeTo);
    for (int k = 0; k < 4; ++k) {
      Series& s = pane.addSeries();
      // Takes index 0, which lies before the visible range that starts at 1. The value added at
      // the end of the loop body therefore becomes point 1, the first bar shown.
      s.addSinglePoint(0);
      s.setAutoRange(AutoRange::kCommonZeroBased);
      s.setChartType(ChartType::kBar);
      s.setColor(colours[k]);
      // The second colour moves each channel 40 % of the way to 255: 0 becomes 102, and the
      // green's 128 becomes 128 + 50.8, rounded to 179.
      s.setColorTo(coloursTo[k]);
      s.setLegendText(QStringLiteral("S%1").arg(k + 1));
      // Gives bars of 1.5, 3, 4.5 and 6; the axis test relies on 6 being the largest.
      s.addSinglePoint(1.5 * (k + 1));
    }
    view.endUpdate();
  }

  // Picks the series of one Qt class out of the chart, in the chart's order. qobject_cast gives
  // null for the other classes, so a size check on the result counts that class alone.
  template <class T>
  static QList<T*> seriesOf(QChart* chart) {
    QList<T*> out;
    for (QAbstractSeries* s : chart->series())
      if (auto* t = qobject_cast<T*>(s)) out << t;
    return out;
  }

 private slots:
  // Qt Test runs the function ending in _data first, then the test of the same name once per row.
  // Darkening by 35 % leaves 65 % of each channel, rounded to nearest: 121 gives 78.65 and so 79,
  // while 94 gives 61.1 and so 61.
  void darkerGoesTowardsBlack_data() {
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("demo green") << QColor(94, 168, 79) << QColor(61, 109, 51);
    QTest::newRow("demo blue") << QColor(121, 159, 184) << QColor(79, 103, 120);
    QTest::newRow("demo orange") << QColor(255, 163, 43) << QColor(166, 106, 28);
    QTest::newRow("black stays") << QColor(0, 0, 0) << QColor(0, 0, 0);
  }
  void darkerGoesTowardsBlack() {
    QFETCH(QColor, colour);
    QFETCH(QColor, expected);
    QCOMPARE(darker(colour, 35), expected);
  }

  void changesInsideABracketAreDrawnOnce() {
    ChartView view;
    // Counts are compared with this starting value, so drawings made while the view was
    // constructed do not matter.
    const int start = view.drawCount();
    fillBars(view, 5);
    QCOMPARE(view.drawCount(), start + 1);

    // Nested brackets draw at the outermost end only; an empty bracket draws nothing.
    view.beginUpdate();
    view.beginUpdate();
    view.pane(0).series(0).addSinglePoint(3);
    view.endUpdate();
    // The inner end leaves the new point undrawn, as the outer bracket is still open.
    QCOMPARE(view.drawCount(), start + 1);
    view.endUpdate();
    QCOMPARE(view.drawCount(), start + 2);
    view.beginUpdate();
    view.endUpdate();
    QCOMPARE(view.drawCount(), start + 2);

    // Outside a bracket each change is drawn at once.
    view.pane(0).series(1).addSinglePoint(4);
    QCOMPARE(view.drawCount(), start + 3);
    view.endUpdate();  // an unmatched end is harmless
    QCOMPARE(view.drawCount(), start + 3);
  }

  void barsShowTheVisibleRangeOnASharedZeroBasedAxis() {
    ChartView view;
    view.resize(824, 409);
    fillBars(view, 5);
    const auto bars = seriesOf<QBarSeries>(view.chart());
    // The pane's four bar series become four sets of one QBarSeries, which is how Qt Charts puts
    // bars of the same category side by side.
    QCOMPARE(bars.size(), 1);
    const QList<QBarSet*> sets = bars.front()->barSets();
    QCOMPARE(sets.size(), 4);
    for (int k = 0; k < 4; ++k) {
      QCOMPARE(sets[k]->label(), QStringLiteral("S%1").arg(k + 1));
      // Points 1..5 are shown: the level-1 average, then nothing yet.
      QCOMPARE(sets[k]->count(), 5);
      QCOMPARE(sets[k]->at(0), 1.5 * (k + 1));
      // Point 5 was never added, so the set is padded with zero. QCOMPARE's tolerance for doubles
      // is relative, so against 0.0 only an exact zero passes.
      QCOMPARE(sets[k]->at(4), 0.0);
    }
    // The gradient runs from Color to ColorTo.
    const QGradient* g = sets[0]->brush().gradient();
    // A brush of plain colour has no gradient and returns null; QVERIFY leaves the test here,
    // before the pointer is used.
    QVERIFY(g);
    QCOMPARE(g->stops().front().second, QColor(255, 0, 0));
    QCOMPARE(g->stops().back().second, QColor(255, 102, 102));

    // value(0) yields null when the series has no horizontal axis, so a missing axis fails the
    // check below instead of reading past an empty list.
    auto* x =
        qobject_cast<QBarCategoryAxis*>(view.chart()->axes(Qt::Horizontal, bars.front()).value(0));
    QVERIFY(x);
    QVERIFY(x->isVisible());
    QCOMPARE(x->categories(), (QStringList{"1", "2", "3", "4", "5"}));
    auto* y = qobject_cast<QValueAxis*>(view.chart()->axes(Qt::Vertical, bars.front()).value(0));
    QVERIFY(y);
    QCOMPARE(y->min(), 0.0);
    QVERIFY(y->max() >= 6.0);  // the largest bar of any series fits
  }

  // With a grid the top is a whole number of units: 0.3 still gets one full unit of 2, but 7 goes
  // to 10 and not to 8, the next multiple. Without a grid, all-zero data gets a top of 1, so that
  // the axis never has equal ends.
  void valueAxisSpansAtLeastOneGridUnit_data() {
    QTest::addColumn<double>("largest");
    QTest::addColumn<double>("gridUnit");  // 0: no fixed grid
    QTest::addColumn<double>("axisTop");
    QTest::newRow("all zero, grid 2") << 0.0 << 2.0 << 2.0;
    QTest::newRow("below one unit") << 0.3 << 2.0 << 2.0;
    QTest::newRow("several units") << 7.0 << 2.0 << 10.0;
    QTest::newRow("all zero, no grid") << 0.0 << 0.0 << 1.0;
  }
  void valueAxisSpansAtLeastOneGridUnit() {
    QFETCH(double, largest);
    QFETCH(double, gridUnit);
    QFETCH(double, axisTop);
    ChartView view;
    view.resize(824, 409);
    Pane& pane = view.pane(0);
    view.beginUpdate();
    // A unit of 0 in the table switches the fixed grid off here.
    pane.setYGrid(gridUnit > 0, gridUnit, gridUnit / 2);
    pane.setRange(1, 2);
    // The second series is half as high, 3.5 beside 7 for instance, so the shared axis has to
    // follow the larger of the two and not the last one added.
    for (double v : {largest, largest / 2}) {
      Series& s = pane.addSeries();
      s.addSinglePoint(0);
      s.setAutoRange(AutoRange::kCommonZeroBased);
      s.setChartType(ChartType::kBar);
      s.addSinglePoint(v);
    }
    view.endUpdate();
    const auto bars = seriesOf<QBarSeries>(view.chart());
    QCOMPARE(bars.size(), 1);
    auto* y = qobject_cast<QValueAxis*>(view.chart()->axes(Qt::Vertical, bars.front()).value(0));
    QVERIFY(y);
    QCOMPARE(y->min(), 0.0);
    QCOMPARE(y->max(), axisTop);
  }

  void paneKeepsItsOptionsAndSettings() {
    ChartView view;
    Pane& pane = view.pane(0);
    pane.addOptions(poMoving);
    // The second call must add its bits to those already set; if it replaced them, poMoving would
    // be lost from the comparison below.
    pane.addOptions(poHorzScroll | poVertScale);
    QCOMPARE(pane.options(), unsigned{poMoving | poHorzScroll | poVertScale});
    pane.setTitle(QStringLiteral("Performance Scores"));
    QCOMPARE(view.chart()->title(), QStringLiteral("Performance Scores"));
  }

  // At the top right, beside the plot and never over it: four series, and eight with long
  // names (a run with its baseline), at the window's design size and at a narrower one.
  void legendSitsAtTheTopRightBesideThePlot_data() {
    QTest::addColumn<int>("extra");  // series with a long name added to the four
    QTest::addColumn<int>("width");
    QTest::newRow("four") << 0 << 824;
    QTest::newRow("eight, as with a baseline") << 4 << 824;
    QTest::newRow("eight, narrower") << 4 << 600;
  }
  void legendSitsAtTheTopRightBesideThePlot() {
    QFETCH(int, extra);
    QFETCH(int, width);
    ChartView view;
    view.resize(width, 409);
    view.show();
    fillBars(view, 3);
    view.beginUpdate();
    // In the row with four series this loop does not run, and the bracket around it stays empty.
    for (int k = 0; k < extra; ++k) {
      Series& s = view.pane(0).addSeries();
      s.setChartType(ChartType::kBar);
      s.setLegendText(QStringLiteral("Processor Test (baseline) %1").arg(k));
      s.addSinglePoint(2.0 * (k + 1));
    }
    view.endUpdate();
    // Lets the pending layout and resize events run; before that, the legend and plot geometry
    // read below may still be out of date.
    QCoreApplication::processEvents();
    const QRectF legend = view.chart()->legend()->geometry();
    const QRectF chart = view.chart()->rect();
    QVERIFY2(legend.right() > chart.center().x() && legend.right() <= chart.right(),
             "legend not at the right");
    // y grows downwards, so a top smaller than the centre's lies in the upper half.
    QVERIFY2(legend.top() < chart.center().y() && legend.top() >= chart.top(),
             "legend not at the top");
    QVERIFY2(legend.bottom() <= chart.bottom(), "legend cut off at the bottom");
    const QRectF plot = view.chart()->plotArea();
    QVERIFY2(plot.right() < legend.left(), "the legend covers the plot");
    // The division is of integers: the plot must be wider than 274 at a width of 824, and wider
    // than 200 at 600.
    QVERIFY2(plot.width() > width / 3, "the plot gave the legend too much");
  }

  void stackedPercentageAreas() {
    ChartView view;
    Pane& pane = view.pane(0);
    view.beginUpdate();
    const double values[] = {10, 50, 100};
    for (int i = 0; i < 3; ++i) {
      Series& s = pane.addSeries();
      s.setChartType(ChartType::kStackedArea);
      s.setValueType(ValueType::kPercentage);
      s.setGradientType(GradientType::kHorizontal);
    }
    // addDoublePoint takes the value first and the x position second. Each series gets the same 11
    // positions, 0 to 10, so there is a share of the total to work out at each of them.
    for (int x = 0; x <= 10; ++x)
      for (int i = 0; i < 3; ++i) pane.series(i).addDoublePoint(values[i], x);
    view.endUpdate();

    const auto areas = seriesOf<QAreaSeries>(view.chart());
    QCOMPARE(areas.size(), 3);
    // Shares of 160 stacked: 6.25 %, then 6.25 + 31.25, then 100.
    const double tops[] = {6.25, 37.5, 100.0};
    for (int i = 0; i < 3; ++i) {
      const QList<QPointF> upper = areas[i]->upperSeries()->points();
      QCOMPARE(upper.size(), 11);
      QCOMPARE(upper.front().y(), tops[i]);
      QCOMPARE(upper.back().x(), 10.0);
      // Each area starts where the one beneath it ends, for example 6.25 for the second; the
      // lowest has a lower line too, at 0.
      QCOMPARE(areas[i]->lowerSeries()->points().front().y(), i == 0 ? 0.0 : tops[i - 1]);
    }
  }

  void demoFillsThreeStackedSeries() {
    ChartView view;
    const int draws = view.drawCount();
    fillDemo(view);
    QCOMPARE(view.drawCount(), draws + 1);  // drawn once, at the end of the bracket
    const Pane& pane = view.pane(0);
    QCOMPARE(pane.seriesCount(), 3);
    const double first[] = {10, 50, 100};
    const QColor colours[] = {QColor(94, 168, 79), QColor(121, 159, 184), QColor(255, 163, 43)};
    for (int i = 0; i < 3; ++i) {
      const Series& s = pane.series(i);
      QCOMPARE(s.points().size(), std::size_t{11});
      // The demo's first and last values are the same in each series; the points between them are
      // not checked here.
      QCOMPARE(s.points().front().value, first[i]);
      QCOMPARE(s.points().back().value, first[i]);
      QCOMPARE(s.points().front().second, 0.0);
      QCOMPARE(s.points().back().second, 10.0);
      QCOMPARE(s.color(), colours[i]);
      // Ties the demo to the colour function tested above: its green (94, 168, 79) must run to
      // (61, 109, 51).
      QCOMPARE(s.colorTo(), darker(colours[i], 35));
      QCOMPARE(s.valueType(), ValueType::kPercentage);
      QCOMPARE(s.chartType(), ChartType::kStackedArea);
    }
  }
};

// Creates the application object before any test runs, which the views need as widgets. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(ChartTest)
#include "chart_test.moc"
