// Number entry boxes of the main window that keep their value within bounds when they lose
// focus: the port box (stands for the platform's numeric edit) and the client-count spin box
// (the platform's spin edit). Owned by their parent; main thread only.
#pragma once

#include <QLineEdit>
#include <QSpinBox>

namespace qxapp {

// Digits only; a value above the upper bound is lowered to it when the box loses focus.
class NumericEdit : public QLineEdit {
  Q_OBJECT

 public:
  NumericEdit(int minimum, int maximum, QWidget* parent = nullptr);

  // The whole-number value; 0 when the box is empty.
  int value() const;
  // Puts the text within the bounds, as leaving the box does.
  void clampText();

 protected:
  void focusOutEvent(QFocusEvent* event) override;

 private:
  int minimum_;
  int maximum_;
};

// Integer spin box that accepts any typed number and replaces a value outside its bounds
// (an empty box counts as 0) by the nearer bound when it loses focus. The spin buttons stop at
// the bounds.
class ClampingSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  explicit ClampingSpinBox(QWidget* parent = nullptr);

  // Replaces the typed text by its value within the bounds, as leaving the box does.
  void clampText();

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace qxapp
