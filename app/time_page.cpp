#include "app/time_page.h"

#include <QComboBox>
#include <QCursor>
#include <QGraphicsLayout>
#include <QGraphicsSimpleTextItem>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QHorizontalStackedBarSeries>
#include <QtCharts/QLegend>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <array>
#include <cmath>

namespace qxapp {

using qxbreakdown::kClassCount;
using qxbreakdown::ScriptBreakdown;
using qxbreakdown::TimeClass;

namespace {

// The page is 591 x 110 inside the tab control: the bars of one level's four scripts fill the
// view under the list; the lines under them scroll into view.
constexpr int kChartHeight = 86;
constexpr int kSmallPixels = 10;

QString nameOf(TimeClass c) {
  return QString::fromLatin1(qxbreakdown::className(c));
}

// A figure's colour on a segment of colour `c`: white on the dark ones, black on the light.
QColor figureColourOn(const QColor& c) {
  return qGray(c.rgb()) < 150 ? QColor(Qt::white) : QColor(Qt::black);
}

QFont smallFont(const QWidget& w) {
  QFont f = w.font();
  f.setPixelSize(kSmallPixels);
  return f;
}

// "Disk Write (612 samples): WAL bytes 81920, ..." or "... (measured)"; no colon without counters.
QString scriptLine(const ScriptBreakdown& b) {
  QString line =
      QString::fromStdString(b.script) +
      (b.measured ? QStringLiteral(" (measured)") : QStringLiteral(" (%1 samples)").arg(b.samples));
  if (!b.counters.empty())
    line += QStringLiteral(": ") + QString::fromStdString(qxbreakdown::formatCounters(b));
  return line;
}

}  // namespace

QColor classColour(TimeClass c) {
  // Work green, storage blue, the waits warm, the client's share teal, the rest grey: told apart
  // at a glance, the same on every level and every run.
  static const std::array<QColor, kClassCount> kColours{
      QColor(46, 160, 67),    // CPU
      QColor(31, 119, 180),   // I/O
      QColor(214, 39, 40),    // Lock
      QColor(255, 127, 14),   // LWLock
      QColor(148, 103, 189),  // IPC/Timeout
      QColor(23, 190, 207),   // Client
      QColor(158, 158, 158)   // Other
  };
  return kColours[static_cast<std::size_t>(c)];
}

TimePage::TimePage(QWidget* parent) : QWidget(parent) {
  for (std::size_t i = 0; i < kClassCount; ++i) classes_.push_back(static_cast<TimeClass>(i));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(2, 2, 2, 0);
  page->setSpacing(2);

  // The level list, then the legend: a swatch and the class's name for each class.
  auto* top = new QHBoxLayout;
  top->setSpacing(3);
  levelBox_ = new QComboBox(this);
  levelBox_->setObjectName(QStringLiteral("TimeLevel"));
  levelBox_->setFixedSize(84, 20);
  levelBox_->setEnabled(false);
  top->addWidget(levelBox_);
  top->addSpacing(8);
  // Each entry one widget, so that a class the server cannot report leaves no gap.
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const auto c = static_cast<TimeClass>(i);
    auto* entry = new QWidget(this);
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(0, 0, 6, 0);
    row->setSpacing(3);
    QPixmap swatch(10, 10);
    swatch.fill(classColour(c));
    auto* box = new QLabel(entry);
    box->setObjectName(QStringLiteral("TimeSwatch ") + nameOf(c));
    box->setPixmap(swatch);
    auto* text = new QLabel(nameOf(c), entry);
    text->setObjectName(QStringLiteral("TimeLegend ") + nameOf(c));
    row->addWidget(box);
    row->addWidget(text);
    top->addWidget(entry);
  }
  top->addStretch();
  page->addLayout(top);

  // The bars, and under them the lines, in a view that scrolls.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // The bars keep the page's width; a long line of counters wraps instead.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* chart = new QChart;
  chart->legend()->hide();  // the page's own legend stands beside the list
  chart->setBackgroundRoundness(0);
  chart->setMargins(QMargins(0, 0, 6, 0));
  chart->layout()->setContentsMargins(0, 0, 0, 0);
  chart->setAnimationOptions(QChart::NoAnimation);
  chartView_ = new QChartView(chart, content);
  chartView_->setObjectName(QStringLiteral("TimeChart"));
  chartView_->setFixedHeight(kChartHeight);
  counters_ = new QLabel(content);
  counters_->setObjectName(QStringLiteral("TimeCounters"));
  counters_->setTextFormat(Qt::PlainText);
  counters_->setWordWrap(true);
  counters_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  counters_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  counters_->setContentsMargins(4, 2, 4, 2);
  counters_->setText(
      QStringLiteral("Where each level's time went shows here once a run has ended."));
  column->addWidget(chartView_);
  column->addWidget(counters_);
  column->addStretch();
  scroll->setWidget(content);
  page->addWidget(scroll, 1);

  connect(levelBox_, &QComboBox::currentIndexChanged, this, &TimePage::showLevel);
  connect(chart, &QChart::plotAreaChanged, this, [this] { placeFigures(); });
}

void TimePage::showRun(std::vector<ScriptBreakdown> results, const QString& whyNone) {
  results_ = std::move(results);
  // The legend and the bars: only the classes the run's source can put time in.
  classes_ = qxbreakdown::reportableClasses(results_);
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const auto c = static_cast<TimeClass>(i);
    const bool shown = std::find(classes_.begin(), classes_.end(), c) != classes_.end();
    if (auto* label = findChild<QLabel*>(QStringLiteral("TimeLegend ") + nameOf(c)))
      label->parentWidget()->setVisible(shown);
  }
  std::vector<int> levels;
  for (const ScriptBreakdown& b : results_)
    if (std::find(levels.begin(), levels.end(), b.level) == levels.end()) levels.push_back(b.level);
  {
    const QSignalBlocker quiet(levelBox_);
    levelBox_->clear();
    for (int level : levels) levelBox_->addItem(QStringLiteral("Level %1").arg(level), level);
    levelBox_->setEnabled(!levels.empty());
  }
  showLevel(levels.empty() ? -1 : 0);
  if (levels.empty()) counters_->setText(whyNone);
}

void TimePage::showLevel(int index) {
  QChart* chart = chartView_->chart();
  for (QGraphicsSimpleTextItem* figure : figures_) delete figure;
  figures_.clear();
  bars_.clear();
  chart->removeAllSeries();
  for (QAbstractAxis* axis : chart->axes()) {
    chart->removeAxis(axis);
    delete axis;
  }
  if (index < 0) return;
  const int level = levelBox_->itemData(index).toInt();
  std::vector<const ScriptBreakdown*> scripts;
  for (const ScriptBreakdown& b : results_)
    if (b.level == level) scripts.push_back(&b);

  // A horizontal bar chart draws its first category at the bottom: the scripts go in from the
  // last, so that they read from the top in the order they ran.
  auto* series = new QHorizontalStackedBarSeries;
  series->setBarWidth(0.7);
  QStringList names;
  std::vector<QBarSet*> sets;
  for (const TimeClass c : classes_) {
    sets.push_back(new QBarSet(nameOf(c)));
    sets.back()->setColor(classColour(c));
    sets.back()->setBorderColor(classColour(c));
    series->append(sets.back());
  }
  for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
    bars_.push_back(*it);
    names << QString::fromStdString((*it)->script);
    const std::map<std::string, double> shares = qxbreakdown::sharesOf(**it);
    for (std::size_t k = 0; k < classes_.size(); ++k) {
      const auto share = shares.find(qxbreakdown::className(classes_[k]));
      sets[k]->append(share == shares.end() ? 0.0 : share->second);
    }
  }
  // A segment's share, for those too narrow for their figure, and the script's counters, which
  // the lines under the bars hold too but out of sight at the page's default size.
  QStringList lines;
  for (const ScriptBreakdown* b : bars_) lines << scriptLine(*b);
  connect(series, &QAbstractBarSeries::hovered, this,
          [names, lines](bool on, int bar, QBarSet* set) {
            if (!on) {
              QToolTip::hideText();
              return;
            }
            QToolTip::showText(QCursor::pos(), QStringLiteral("%1: %2 %3 %\n%4")
                                                   .arg(names.value(bar), set->label())
                                                   .arg(set->at(bar), 0, 'f', 0)
                                                   .arg(lines.value(bar)));
          });
  chart->addSeries(series);
  auto* scriptAxis = new QBarCategoryAxis;
  scriptAxis->append(names);
  scriptAxis->setLabelsFont(smallFont(*this));
  scriptAxis->setGridLineVisible(false);
  scriptAxis->setTruncateLabels(false);
  auto* shareAxis = new QValueAxis;
  shareAxis->setRange(0, 100);
  shareAxis->setTickCount(6);
  shareAxis->setLabelFormat(QStringLiteral("%.0f%%"));
  shareAxis->setLabelsFont(smallFont(*this));
  chart->addAxis(scriptAxis, Qt::AlignLeft);
  chart->addAxis(shareAxis, Qt::AlignBottom);
  series->attachAxis(scriptAxis);
  series->attachAxis(shareAxis);

  placeFigures();

  // One line per script, then each note once for the level.
  lines.clear();
  std::vector<std::string> notes;
  for (const ScriptBreakdown* b : scripts) {
    lines << scriptLine(*b);
    for (const std::string& note : b->notes)
      if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
  }
  for (const std::string& note : notes) lines << QString::fromStdString(note);
  counters_->setText(lines.join(QLatin1Char('\n')));
}

void TimePage::placeFigures() {
  for (QGraphicsSimpleTextItem* figure : figures_) delete figure;
  figures_.clear();
  QChart* chart = chartView_->chart();
  if (chart->series().isEmpty() || chart->plotArea().width() <= 0) return;
  QAbstractSeries* series = chart->series().front();
  const QFont font = smallFont(*this);
  const QFontMetricsF metrics(font);
  for (std::size_t bar = 0; bar < bars_.size(); ++bar) {
    const std::map<std::string, double> shares = qxbreakdown::sharesOf(*bars_[bar]);
    double from = 0;
    for (const TimeClass c : classes_) {
      const auto found = shares.find(qxbreakdown::className(c));
      const double share = found == shares.end() ? 0.0 : found->second;
      const QPointF left = chart->mapToPosition(QPointF(from, double(bar)), series);
      const QPointF right = chart->mapToPosition(QPointF(from + share, double(bar)), series);
      from += share;
      const QString text = QStringLiteral("%1%").arg(std::lround(share));
      // Where it does not fit, the segment's tooltip tells it.
      if (share <= 0 || metrics.horizontalAdvance(text) + 4 > right.x() - left.x()) continue;
      auto* figure = new QGraphicsSimpleTextItem(text, chart);
      figure->setFont(font);
      figure->setBrush(figureColourOn(classColour(c)));
      figure->setData(0, QString::fromStdString(bars_[bar]->script) + QLatin1Char('|') + nameOf(c));
      figure->setAcceptedMouseButtons(Qt::NoButton);  // the segment under it keeps its tooltip
      figure->setZValue(10);                          // over the bars
      const QRectF box = figure->boundingRect();
      figure->setPos((left.x() + right.x() - box.width()) / 2, left.y() - box.height() / 2);
      figures_.push_back(figure);
    }
  }
}

}  // namespace qxapp
