// The chart view of the main window over Qt Charts (stands for the platform's chart view):
// panes of series that are drawn again after each change, or once at the end of an update
// bracket; the legend stands in a margin of its own beside the plot, never over it. Owned by its
// parent widget; main thread only.
#pragma once

#include <QtCharts/QChartView>
#include <deque>

#include "app/chart/chart_model.h"

class QBarCategoryAxis;
class QValueAxis;

namespace qxchart {

class ChartView : public QChartView {
  Q_OBJECT

 public:
  explicit ChartView(QWidget* parent = nullptr);

  // The view starts with one pane; the tool uses only pane 0.
  Pane& pane(int i) { return panes_.at(static_cast<std::size_t>(i)); }
  int paneCount() const { return static_cast<int>(panes_.size()); }

  // Update bracket: changes made in between are drawn once, at the outermost endUpdate.
  // Outside a bracket every change is drawn at once. Brackets nest.
  void beginUpdate();
  void endUpdate();
  bool updating() const { return updateDepth_ > 0; }

  // How many times the model was turned into Qt Charts items; lets tests see the bracket work.
  int drawCount() const { return drawCount_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void changed();
  void draw();
  void drawBars(const Pane& pane);
  void drawStackedAreas(const Pane& pane);
  void placeLegend();
  void setUpValueAxis(const Pane& pane, double top);

  std::deque<Pane> panes_;
  // The axes live as long as the view; each drawing re-creates only the series. (Removing and
  // adding axes on every drawing leaves stale axis items on screen.)
  QBarCategoryAxis* categoryAxis_;  // x of the bars
  QValueAxis* xValueAxis_;          // x of the stacked areas
  QValueAxis* yAxis_;
  QMargins plotMargins_;  // the chart's own margins, before room is made for the legend
  int updateDepth_ = 0;
  bool dirty_ = false;
  int drawCount_ = 0;
};

}  // namespace qxchart
