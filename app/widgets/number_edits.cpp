#include "app/widgets/number_edits.h"

#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <algorithm>

namespace qxapp {

namespace {
// Up to nine digits: any such number fits an int, so clamping never overflows.
const QRegularExpression kDigits(QStringLiteral("^[0-9]{0,9}$"));

long long textValue(const QString& text) {
  return text.trimmed().isEmpty() ? 0 : text.trimmed().toLongLong();
}
}  // namespace

NumericEdit::NumericEdit(int minimum, int maximum, QWidget* parent)
    : QLineEdit(parent), minimum_(minimum), maximum_(maximum) {
  setValidator(new QRegularExpressionValidator(kDigits, this));
}

int NumericEdit::value() const {
  return static_cast<int>(std::clamp<long long>(textValue(text()), minimum_, maximum_));
}

void NumericEdit::clampText() {
  if (text().isEmpty()) return;  // empty stays empty and reads as 0
  const long long v = textValue(text());
  if (v > maximum_ || v < minimum_)
    setText(QString::number(std::clamp<long long>(v, minimum_, maximum_)));
}

void NumericEdit::focusOutEvent(QFocusEvent* event) {
  clampText();
  QLineEdit::focusOutEvent(event);
}

ClampingSpinBox::ClampingSpinBox(QWidget* parent) : QSpinBox(parent) {
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

QValidator::State ClampingSpinBox::validate(QString& input, int&) const {
  if (!kDigits.match(input).hasMatch()) return QValidator::Invalid;
  if (input.isEmpty()) return QValidator::Intermediate;
  const long long v = input.toLongLong();
  return (v >= minimum() && v <= maximum()) ? QValidator::Acceptable : QValidator::Intermediate;
}

void ClampingSpinBox::clampText() {
  const long long v = textValue(lineEdit()->text());
  const int clamped = static_cast<int>(std::clamp<long long>(v, minimum(), maximum()));
  setValue(clamped);
  // setValue leaves the text alone when the value did not change; show it anyway.
  lineEdit()->setText(textFromValue(clamped));
}

void ClampingSpinBox::focusOutEvent(QFocusEvent* event) {
  clampText();
  QSpinBox::focusOutEvent(event);
}

}  // namespace qxapp
