// The page is written whole to a temporary file in the chosen folder and then moved over the
// chosen name (QSaveFile), so that an existing file is never left half written.
#include "app/save_report.h"

#include <QFileDialog>
#include <QSaveFile>

#include "app/message_boxes.h"
#include "runstore/compare.h"
#include "runstore/html_report.h"

namespace qxapp {

void saveReport(QWidget* parent, const ShownRun& shown) {
  const QString suggested = shown.id > 0 ? QStringLiteral("qxtest-run-%1.html").arg(shown.id)
                                         : QStringLiteral("qxtest-run.html");
  // Qt's own dialog, not the desktop's: it behaves alike everywhere and takes input in tests.
  const QString file = QFileDialog::getSaveFileName(
      parent, QStringLiteral("Save Report"), suggested, QStringLiteral("HTML pages (*.html)"),
      nullptr, QFileDialog::DontUseNativeDialog);
  if (file.isEmpty()) return;
  const std::string title = shown.id > 0 ? "run " + std::to_string(shown.id) : "this run";
  std::optional<qxruns::HtmlBaseline> base;
  if (shown.baseline) {
    const std::string baseName =
        (shown.baselineId > 0 ? "run " + std::to_string(shown.baselineId) : "the baseline") + " (" +
        qxruns::describeRun(*shown.baseline) + ")";
    base = qxruns::HtmlBaseline{
        qxruns::compareRuns({*shown.baseline}, {shown.run}, qxruns::kDefaultThresholdPct), baseName,
        title + " (" + qxruns::describeRun(shown.run) + ")", *shown.baseline};
  }
  const std::string page = qxruns::renderHtmlReport(shown.run, title, base);
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly) ||
      out.write(page.data(), static_cast<qint64>(page.size())) !=
          static_cast<qint64>(page.size()) ||
      !out.commit()) {
    showMessageBox(
        parent, BoxType::kError, BoxButtons::kOk,
        QStringLiteral("The report was not saved.\n%1: %2").arg(file, out.errorString()));
  }
}

}  // namespace qxapp
