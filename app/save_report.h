// "Save Report...": the page of the run the window shows (runstore/html_report.h), saved where
// the operator says in a file dialog. Main (GUI) thread only.
#pragma once

#include <optional>
#include <string>

#include "runstore/run.h"

class QWidget;

namespace qxapp {

// The run the window shows, as it was kept: its id in the run store (0 when it was not kept)
// and the kept run chosen in "Compare with" when it is saved, if any.
struct ShownRun {
  qxruns::Run run;
  std::int64_t id = 0;
  std::optional<qxruns::Run> baseline;
  std::int64_t baselineId = 0;
};

// Asks for a file name (Qt's own dialog, the same on every desktop) and writes the page there;
// a page that cannot be written gets an error box naming the file. Nothing when cancelled.
void saveReport(QWidget* parent, const ShownRun& shown);

}  // namespace qxapp
