/*
 * Shows an exception report as a wrapped message over a scrolling stack pane, with a button row
 * below. The constructor joins message and trace once into text_, and both the clipboard copy and
 * the saved file take that string, so the two agree.
 */
#include "app/reporter/report_dialog.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qxapp {

ReportDialog::ReportDialog(const ExceptionReport& report, QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Application error"));
  text_ = report.text + QStringLiteral("\n\nStack:\n") + report.trace;

  auto* layout = new QVBoxLayout(this);
  auto* message = new QLabel(report.text, this);
  message->setWordWrap(true);
  message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(message);

  // Without wrapping, each stack frame stays on one line however long its demangled name is; the
  // pane scrolls sideways instead.
  auto* details = new QPlainTextEdit(report.trace, this);
  details->setReadOnly(true);
  details->setLineWrapMode(QPlainTextEdit::NoWrap);
  layout->addWidget(details, 1);

  auto* buttons = new QDialogButtonBox(this);
  // Buttons with ActionRole do not end the dialog, so the report can be copied and saved before
  // Close accepts it.
  QPushButton* copy = buttons->addButton(tr("Copy"), QDialogButtonBox::ActionRole);
  QPushButton* save = buttons->addButton(tr("Save..."), QDialogButtonBox::ActionRole);
  QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
  connect(copy, &QPushButton::clicked, this, &ReportDialog::copyToClipboard);
  connect(save, &QPushButton::clicked, this, [this] {
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Save report"), QStringLiteral("qxtest-report.txt"));
    // An empty path means the file dialog was cancelled.
    if (!path.isEmpty()) saveTo(path);
  });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(buttons);
  resize(640, 400);
}

void ReportDialog::copyToClipboard() {
  QGuiApplication::clipboard()->setText(text_);
}

bool ReportDialog::saveTo(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return false;
  return file.write(text_.toUtf8()) >= 0;
}

}  // namespace qxapp
