// qxbench report: a kept run or a JSON report written as one HTML page to share, with an
// optional baseline compared as `qxbench compare` does (runstore/html_report.h). Main thread
// only.
#pragma once

namespace qxbench {

// Runs `qxbench report ...` (argv[1] is "report"); returns the exit status: 0, or with a
// baseline 4 when a level and script is slower (as compare), 1 on an error.
int runReportCommand(int argc, char** argv);

}  // namespace qxbench
