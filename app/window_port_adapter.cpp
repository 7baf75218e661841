/*
 * Carries out the test run driver's requests on the window's controls. Most calls go straight to
 * one control in form_; questions and messages first check unattended_, which replaces the boxes
 * by fixed answers once it is set. A new score text is followed by a new layout of its label, and
 * a chart model replaces the whole content of the chart's first pane. The cursor and box functions
 * outside the class can be used without an adapter.
 */
#include "app/window_port_adapter.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <algorithm>

#include "app/chart/chart_view.h"
#include "app/message_boxes.h"
#include "app/widgets/circular_progress.h"
#include "app/widgets/number_edits.h"

namespace qxapp {

namespace {

QColor toQColor(qxscoring::Rgb c) {
  return QColor(c.r, c.g, c.b);
}

BoxType boxType(qxloadtest::BoxKind kind) {
  switch (kind) {
    case qxloadtest::BoxKind::kWarning:
      return BoxType::kWarning;
    case qxloadtest::BoxKind::kError:
      return BoxType::kError;
    case qxloadtest::BoxKind::kInformation:
      return BoxType::kInformation;
    // Leaves the switch for the return below it, which also gives any value outside the
    // enumerators a result.
    case qxloadtest::BoxKind::kConfirmation:
      break;
  }
  return BoxType::kConfirmation;
}

}  // namespace

void setScreenCursor(qxloadtest::Cursor cursor) {
  // Overrides form a stack in Qt, so all of them are popped, including any set elsewhere in the
  // application.
  if (cursor == qxloadtest::Cursor::kDefault) {
    while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
    return;
  }
  const QCursor shape(cursor == qxloadtest::Cursor::kHourGlass ? Qt::WaitCursor : Qt::BusyCursor);
  // Changing the top entry in place keeps the stack from growing when the hourglass turns into the
  // SQL-wait cursor.
  if (QGuiApplication::overrideCursor())
    QGuiApplication::changeOverrideCursor(shape);
  else
    QGuiApplication::setOverrideCursor(shape);
}

qxloadtest::Cursor screenCursor() {
  const QCursor* c = QGuiApplication::overrideCursor();
  if (!c) return qxloadtest::Cursor::kDefault;
  // Any override shape other than WaitCursor reads as kSqlWait, whoever set it.
  return c->shape() == Qt::WaitCursor ? qxloadtest::Cursor::kHourGlass
                                      : qxloadtest::Cursor::kSqlWait;
}

void WindowPortAdapter::selectPage(qxloadtest::Page page) {
  // The numeric values of Page must match the order of the tabs.
  form_.cxPageControl1->setCurrentIndex(static_cast<int>(page));
}

void WindowPortAdapter::setProgressMaximum(int maximum) {
  form_.Progress->setMaximum(maximum);
}
void WindowPortAdapter::setProgressPosition(int position) {
  form_.Progress->setPosition(position);
}
void WindowPortAdapter::setProgressVisible(bool visible) {
  form_.Progress->setVisible(visible);
}
void WindowPortAdapter::setRunTestEnabled(bool enabled) {
  form_.Test1->setEnabled(enabled);
}
void WindowPortAdapter::setAliasBoxEnabled(bool enabled) {
  form_.ComboBox1->setEnabled(enabled);
}
void WindowPortAdapter::setClientCountEnabled(bool enabled) {
  form_.AdvSpinEdit1->setEnabled(enabled);
}
void WindowPortAdapter::setAbortEnabled(bool enabled) {
  form_.BtnAbort->setEnabled(enabled);
}
int WindowPortAdapter::clientCount() const {
  return form_.AdvSpinEdit1->value();
}
void WindowPortAdapter::setCursor(qxloadtest::Cursor cursor) {
  setScreenCursor(cursor);
}

// Does not look at the unattended state, which belongs to the adapter; askAbort checks it before
// calling here.
BoxAnswer showBox(QWidget* parent, const qxloadtest::BoxText& box) {
  return showMessageBox(parent, boxType(box.kind), box.yesNo ? BoxButtons::kYesNo : BoxButtons::kOk,
                        QString::fromLatin1(box.text));
}

bool WindowPortAdapter::askYesNo(qxloadtest::BoxKind kind, const std::string& text) {
  if (unattended_) return false;
  return showMessageBox(form_.form, boxType(kind), BoxButtons::kYesNo,
                        QString::fromStdString(text)) == BoxAnswer::kYes;
}

bool WindowPortAdapter::askAbort() {
  // Closed during the run: the run stops here, without asking.
  if (unattended_) return true;
  return showBox(form_.form, qxloadtest::boxes::kAbortQuestion) == BoxAnswer::kYes;
}

void WindowPortAdapter::showMessage(qxloadtest::BoxKind kind, const std::string& text) {
  if (unattended_) return;
  showMessageBox(form_.form, boxType(kind), BoxButtons::kOk, QString::fromStdString(text));
}

void WindowPortAdapter::processEvents() {
  // Handlers of waiting events run inside this call, so control states and unattended_ may differ
  // when it returns.
  QCoreApplication::processEvents();
}

void WindowPortAdapter::appendLog(const std::string& line) {
  // appendPlainText starts a new paragraph itself, so the line needs no line break at its end.
  form_.Memo1->appendPlainText(QString::fromStdString(line));
}

void WindowPortAdapter::appendError(const std::string& line) {
  form_.errormemo->appendPlainText(QString::fromStdString(line));
}

void WindowPortAdapter::appendScore(const std::string& line) {
  form_.MemoScores->appendPlainText(QString::fromStdString(line));
}

void WindowPortAdapter::clearScores() {
  form_.MemoScores->clear();
}

void WindowPortAdapter::setScoreLabel(const std::string& text, qxscoring::Rgb color) {
  QLabel* label = form_.lblscore;
  label->setText(QString::fromStdString(text));
  // Works on a copy of the label's palette so that only the text colour changes.
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, toQColor(color));
  label->setPalette(p);
  fitScore();
}

void WindowPortAdapter::fitScore() {
  // The score keeps its design place while it fits before the progress spinner; a longer one
  // moves left, up to the "Score" caption, and then takes a smaller font, so that the spinner
  // never covers a digit. Its middle stays where it was.
  QLabel* label = form_.lblscore;
  // The score may use the space from left to right, with a gap of 6 pixels after the caption and 2
  // before the spinner.
  const int left = form_.Label9->geometry().right() + 6;
  const int right = form_.Progress->geometry().left() - 2;
  // Read before the font and size change, because adjustSize alters the height that the middle is
  // worked out from.
  const int middle = label->geometry().center().y();
  QFont font = label->font();
  // Each fit starts from the design size, so a short score after a long one gets its full size
  // back. The loop then goes down pixel by pixel, to 8 at the least.
  font.setPixelSize(form_.scorePixels);
  while (font.pixelSize() > 8 && QFontMetrics(font).horizontalAdvance(label->text()) > right - left)
    font.setPixelSize(font.pixelSize() - 1);
  label->setFont(font);
  label->adjustSize();
  // With left 100, right 200 and scoreX 120, a label 60 wide stays at min(120, 140) = 120, while
  // one 95 wide moves to min(120, 105) = 105.
  const int x = std::min(form_.scoreX, right - label->width());
  label->move(std::max(left, x), middle - label->height() / 2);
}

void WindowPortAdapter::drawChart(const qxscoring::ChartModel& model) {
  using namespace qxchart;
  ChartView& chart = *form_.Chart;
  Pane& pane = chart.pane(0);
  // Must be paired with endUpdate at the end; an early return added in between would skip it.
  chart.beginUpdate();
  // Runs for an empty model too, which therefore leaves the pane without series, its options and
  // range as they were.
  pane.clearSeries();
  if (!model.series.empty()) {
    pane.addOptions(poMoving | poHorzScroll | poVertScale);
    pane.setHeightType(HeightType::kAuto);
    pane.setRange(model.rangeFrom, model.rangeTo);
  }
  for (const qxscoring::ChartSeries& m : model.series) {
    Series& s = pane.addSeries();
    // Bars are scaled from zero on a range common to the series, so their heights can be compared.
    s.setAutoRange(AutoRange::kCommonZeroBased);
    s.setChartType(ChartType::kBar);
    s.setColor(toQColor(m.color));
    s.setColorTo(toQColor(m.colorTo));
    s.setLineColor(toQColor(m.lineColor));
    s.setLineWidth(m.lineWidth);
    s.setLegendText(QString::fromStdString(m.legendText));
    s.setHatched(m.hatched);
    Axis y;
    y.autoUnits = true;
    // showAxes governs both axes of a series: the unit marks of the y axis here and the whole x
    // axis below.
    y.majorUnitVisible = m.showAxes;
    y.minorUnitVisible = m.showAxes;
    s.setYAxis(y);
    Axis x;
    x.visible = m.showAxes;
    s.setXAxis(x);
    for (double v : m.points) s.addSinglePoint(v);
  }
  chart.endUpdate();
}

}  // namespace qxapp
