// The "Time" page: where each level's time went (breakdown/). For the level picked in its list,
// one stacked bar per script split into the classes the server can report, each class always in
// its own colour and named in the legend beside the list, each share's figure on its segment
// where it fits; hovering a segment shows its share and the script's counters. Under the bars the
// level's counter differences and what could not be taken. Filled once a run has ended, when the
// last script's counters are in. Main thread only.
#pragma once

#include <QColor>
#include <QWidget>
#include <vector>

#include "breakdown/classes.h"

class QChartView;
class QComboBox;
class QGraphicsSimpleTextItem;
class QLabel;

namespace qxapp {

// The colour a class has wherever the page shows it.
QColor classColour(qxbreakdown::TimeClass c);

class TimePage : public QWidget {
  Q_OBJECT

 public:
  explicit TimePage(QWidget* parent = nullptr);

  // A run's breakdown, one entry per script and level as the recorder gives them. The list
  // offers each level that has one, the first picked; with none, `whyNone` stands in the
  // lines' place.
  void showRun(std::vector<qxbreakdown::ScriptBreakdown> results, const QString& whyNone);

  // The page's parts, named for tests and diagnostics: "TimeLevel", "TimeChart", "TimeCounters",
  // and each legend entry "TimeLegend <class>" (its swatch "TimeSwatch <class>"); a figure on a
  // segment is a text item of the chart whose data(0) is "<script>|<class>".
  QComboBox* levelBox() const { return levelBox_; }
  QChartView* chartView() const { return chartView_; }
  QLabel* counterLines() const { return counters_; }

 private:
  void showLevel(int index);
  // Puts each share's figure on its segment where it fits, after the plot area has changed.
  void placeFigures();

  QComboBox* levelBox_ = nullptr;
  QChartView* chartView_ = nullptr;
  QLabel* counters_ = nullptr;
  std::vector<qxbreakdown::ScriptBreakdown> results_;
  std::vector<qxbreakdown::TimeClass> classes_;            // the bar sets, in order
  std::vector<const qxbreakdown::ScriptBreakdown*> bars_;  // bar 0 at the bottom
  std::vector<QGraphicsSimpleTextItem*> figures_;
};

}  // namespace qxapp
