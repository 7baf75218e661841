// The box is a form of two rows and OK / Cancel; Return is OK. The modes are listed in rising
// strength, each with what it asks of the server, so that the operator needs no manual.
#include "app/tls_box.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

namespace qxapp {
namespace {

using qxclient::TlsMode;

// Ties a mode to its caption. The text is for display only; the choice is read back from the mode.
struct ModeRow {
  TlsMode mode;
  const char* text;
};
// The combo box lists its rows in this order. A mode without a row here could not be chosen in the
// box.
constexpr ModeRow kModes[] = {
    {TlsMode::kDisable, "disable: never TLS"},
    {TlsMode::kPrefer, "prefer: TLS when offered, not verified"},
    {TlsMode::kRequire, "require: TLS, not verified"},
    {TlsMode::kVerifyCa, "verify-ca: TLS, certificate from the CA"},
    {TlsMode::kVerifyFull, "verify-full: and for the host connected to"},
};

}  // namespace

TlsBox::TlsBox(const qxclient::TlsSettings& settings, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("TLS"));
  mode_ = new QComboBox(this);
  mode_->setObjectName(QStringLiteral("TlsMode"));
  for (const ModeRow& m : kModes) {
    // The mode travels with its row as item data, stored as an int, so settings() depends on
    // neither the caption nor the row's index.
    mode_->addItem(QString::fromLatin1(m.text), static_cast<int>(m.mode));
    // count() - 1 is the row just added. If no row matches, the combo box stays on its first row,
    // disable.
    if (m.mode == settings.mode) mode_->setCurrentIndex(mode_->count() - 1);
  }
  caFile_ = new QLineEdit(QString::fromStdString(settings.caFile), this);
  caFile_->setObjectName(QStringLiteral("TlsCaFile"));
  caFile_->setPlaceholderText(QStringLiteral("PEM file of trusted CAs"));
  caFile_->setMinimumWidth(260);
  auto* note = new QLabel(
      QStringLiteral("Every connection of the next Connect: the tool's, the workers' and the "
                     "time breakdown's. qxdb offers no TLS: it takes disable and prefer."),
      this);
  note->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* form = new QFormLayout(this);
  form->addRow(QStringLiteral("Mode"), mode_);
  form->addRow(QStringLiteral("CA file"), caFile_);
  form->addRow(note);
  form->addRow(buttons);
}

// Reads the controls afresh at each call and does not look at whether the box was accepted; edit()
// makes that check.
qxclient::TlsSettings TlsBox::settings() const {
  qxclient::TlsSettings s;
  s.mode = static_cast<TlsMode>(mode_->currentData().toInt());
  // Blanks around a pasted path are dropped, so a field of only blanks gives an empty caFile.
  // Whether the file exists is not checked here.
  s.caFile = caFile_->text().trimmed().toStdString();
  return s;
}

bool TlsBox::edit(QWidget* parent, qxclient::TlsSettings& settings) {
  TlsBox box(settings, parent);
  // exec() blocks until the box closes. On Cancel the caller's settings stay untouched, since the
  // box worked on its own controls.
  if (box.exec() != QDialog::Accepted) return false;
  settings = box.settings();
  return true;
}

QString tlsButtonText(const qxclient::TlsSettings& settings) {
  return QStringLiteral("TLS: ") + QString::fromLatin1(qxclient::tlsModeName(settings.mode));
}

}  // namespace qxapp
