/*
 * Joins four line edits into one address box. A validator on each field limits typing to 0..255,
 * while setAddress checks its text against the same pattern before it fills the fields. The widget
 * filters the key events of its own fields, which lets a typed dot move the focus instead of
 * reaching the validator.
 */
#include "app/widgets/ipv4_edit.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QStringList>

namespace qxapp {

namespace {
// One octet: 0..255 without a sign.
const QRegularExpression kOctet(QStringLiteral("^(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])?$"));
}  // namespace

Ipv4Edit::Ipv4Edit(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) {
      auto* dot = new QLabel(QStringLiteral("."), this);
      layout->addWidget(dot);
    }
    auto* f = new QLineEdit(this);
    f->setAlignment(Qt::AlignCenter);
    f->setValidator(new QRegularExpressionValidator(kOctet, f));
    f->setMaxLength(3);
    f->installEventFilter(this);
    fields_[i] = f;
    layout->addWidget(f, 1);
  }
  // Focus given to the whole widget goes to the first octet.
  setFocusProxy(fields_[0]);
}

QString Ipv4Edit::address() const {
  QStringList parts;
  // toInt gives 0 for an empty field, so 10, empty, empty, 7 reads as 10.0.0.7.
  for (const QLineEdit* f : fields_) parts << QString::number(f->text().toInt());
  return parts.join(QLatin1Char('.'));
}

bool Ipv4Edit::setAddress(const QString& dotted) {
  const QStringList parts = dotted.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  // The pattern accepts an empty string so that a field can be cleared while typing; here
  // emptiness must be refused separately. Leading zeros such as "01" fail too. All four parts are
  // checked before any field changes.
  for (const QString& p : parts)
    if (p.isEmpty() || !kOctet.match(p).hasMatch()) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) fields_[i]->setText(parts[static_cast<int>(i)]);
  return true;
}

bool Ipv4Edit::eventFilter(QObject* watched, QEvent* event) {
  // A typed "." moves on to the next octet, as in the usual address boxes.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->text() == QLatin1String(".")) {
      // Stops before the last field, which has no successor; a dot typed there is swallowed below
      // without moving the focus.
      for (std::size_t i = 0; i + 1 < fields_.size(); ++i) {
        if (fields_[i] == watched) {
          fields_[i + 1]->setFocus(Qt::TabFocusReason);
          fields_[i + 1]->selectAll();
          return true;
        }
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace qxapp
