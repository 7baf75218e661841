// The circular segment progress indicator of the main window (stands for the platform's
// circular progress control): shows the maximum and position it is given, nothing else.
// Owned by its parent widget; main thread only, like every widget.
#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

namespace qxapp {

class CircularProgress : public QWidget {
  Q_OBJECT

 public:
  explicit CircularProgress(QWidget* parent = nullptr);

  // Maximum and position as the driver sets them; the position is kept within 0..maximum
  // when drawn, never changed by the widget itself.
  void setMaximum(int maximum);
  int maximum() const { return maximum_; }
  void setPosition(int position);
  int position() const { return position_; }

  // Segment colours. Progress segments show the part done, the transition segment the step in
  // hand, inactive segments the rest; the active colour is used only by the animation.
  struct Colors {
    QColor active{159, 159, 255};
    QColor inactive{192, 192, 192};  // silver
    QColor transition{0, 0, 160};
    QColor progress{128, 0, 64};
  };
  const Colors& colors() const { return colors_; }

  // The animation runs only while the widget is enabled (the main window never enables it).
  void setInterval(int ms);
  int interval() const { return intervalMs_; }
  bool animating() const;

  static constexpr int kSegments = 12;
  // How many segments are in the progress colour for the current maximum and position.
  int filledSegments() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void updateTimer();

  int maximum_ = 3;
  int position_ = 0;
  int intervalMs_ = 100;
  int animationStep_ = 0;
  Colors colors_;
  QTimer* timer_;
};

}  // namespace qxapp
