// The TLS settings box the window's "TLS" button opens: the mode every connection of the next
// Connect asks for, and the CA file the verify modes trust (client/tls.h). Modal; main (GUI)
// thread only. Owned by its caller for the time it is shown.
#pragma once

#include <QDialog>

#include "client/tls.h"

class QComboBox;
class QLineEdit;

namespace qxapp {

class TlsBox : public QDialog {
  Q_OBJECT

 public:
  TlsBox(const qxclient::TlsSettings& settings, QWidget* parent);

  // Shows the box for `settings`; on OK writes the operator's choice back and returns true.
  static bool edit(QWidget* parent, qxclient::TlsSettings& settings);

  qxclient::TlsSettings settings() const;

 private:
  QComboBox* mode_ = nullptr;    // "TlsMode"
  QLineEdit* caFile_ = nullptr;  // "TlsCaFile"
};

// The button's caption for `settings`: "TLS: prefer".
QString tlsButtonText(const qxclient::TlsSettings& settings);

}  // namespace qxapp
