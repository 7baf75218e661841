// IPv4 address entry of four centred octet fields (stands for the platform's IP address box).
// Owned by its parent widget; main thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <array>

class QLineEdit;

namespace qxapp {

class Ipv4Edit : public QWidget {
  Q_OBJECT

 public:
  explicit Ipv4Edit(QWidget* parent = nullptr);

  // The four octets joined by "."; an empty field reads as 0.
  QString address() const;
  // Accepts a dotted quad of four values 0..255; anything else leaves the box unchanged
  // and returns false.
  bool setAddress(const QString& dotted);

  QLineEdit* field(int i) const { return fields_[static_cast<std::size_t>(i)]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::array<QLineEdit*, 4> fields_{};
};

}  // namespace qxapp
