/*
 * Draws progress as a ring of twelve spokes, with an optional running highlight. The setters only
 * store values and ask for a repaint; paintEvent then works out each spoke's colour from maximum,
 * position and animation step. A timer advances that step, and it runs exactly while the widget is
 * enabled, so changeEvent has to pass each enabled change on to updateTimer.
 */
#include "app/widgets/circular_progress.h"

#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <QtMath>
#include <algorithm>

namespace qxapp {

CircularProgress::CircularProgress(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  setAttribute(Qt::WA_TranslucentBackground);  // no background, no border
  setAutoFillBackground(false);
  timer_->setInterval(intervalMs_);
  connect(timer_, &QTimer::timeout, this, [this] {
    animationStep_ = (animationStep_ + 1) % kSegments;
    update();
  });
  // A new widget gets no EnabledChange event for its initial state, so the timer is first set
  // here.
  updateTimer();
}

void CircularProgress::setMaximum(int maximum) {
  maximum_ = std::max(0, maximum);
  update();
}

void CircularProgress::setPosition(int position) {
  position_ = position;
  update();
}

void CircularProgress::setInterval(int ms) {
  intervalMs_ = ms;
  timer_->setInterval(ms);
}

bool CircularProgress::animating() const {
  return timer_->isActive();
}

int CircularProgress::filledSegments() const {
  if (maximum_ <= 0) return 0;
  const int pos = std::clamp(position_, 0, maximum_);
  // Rounds down: position 1 of 3 gives 1 * 12 / 3 = 4 segments, 1 of 100 gives none. The product
  // is formed in long long because a large position times 12 could overflow an int.
  return static_cast<int>(static_cast<long long>(pos) * kSegments / maximum_);
}

void CircularProgress::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) updateTimer();
  QWidget::changeEvent(event);
}

void CircularProgress::updateTimer() {
  if (isEnabled())
    timer_->start();
  else
    timer_->stop();
}

void CircularProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
  const qreal side = std::min(box.width(), box.height());
  const QPointF centre = box.center();
  const qreal outer = side / 2;
  const qreal inner = outer * 0.55;
  const int filled = filledSegments();

  for (int i = 0; i < kSegments; ++i) {
    QColor c = colors_.inactive;
    // The segment after the filled ones shows the transition colour once the position is above 0,
    // so even 1 of 100 is visible.
    if (i < filled)
      c = colors_.progress;
    else if (i == filled && filled < kSegments && position_ > 0)
      c = colors_.transition;
    // Comes last so that the highlight overrides the progress colours; a stopped animation leaves
    // no highlight.
    if (animating() && i == animationStep_) c = colors_.active;

    // Segments run clockwise from twelve o'clock.
    const qreal angle = -M_PI / 2 + (2 * M_PI * i) / kSegments;
    const QPointF dir(qCos(angle), qSin(angle));
    QPen pen(c, std::max<qreal>(2.0, side / 10), Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(centre + dir * inner, centre + dir * outer * 0.92);
  }
}

}  // namespace qxapp
