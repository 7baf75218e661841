// The built qxtest through a whole test run against a real qxdb, driven under an Xvfb of its own
// by synthesized X input only, the way an operator runs it; the run's diagnostic trace, caught by
// qxlogview, must be that of a clean run of the levels 1 and 2.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/support/qxdb_server.h"
#include "tests/window/run_trace.h"
#include "tests/window/whole_program_run.h"

namespace qxwindowtest {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "  " + line + "\n";
  return out;
}

TEST(WholeProgram, OperatorRunsTheTestThroughTheWindow) {
  qxtestsupport::QxdbServer qxdb;  // the alias "Bench" in a temporary data directory
  const ServerUnderTest server{"qxdb", qxdb.port(), qxdb.adminPassword(), {"Bench"}, "Bench"};
  const std::filesystem::path screenshots = QX_SCREENSHOT_DIR;

  const WholeProgramRun run = runWholeProgram(server, screenshots);
  std::cout << "screenshots of each state: " << screenshots.string() << "\n";

  ASSERT_EQ(run.failure, "") << run.diagnostics << "--- trace:\n" << run.trace;
  EXPECT_EQ(run.exitStatus, 0) << "qxtest's exit status after the close request\n"
                               << run.diagnostics;
  const std::vector<std::string> problems = cleanRunProblems(parseTrace(run.trace), kRunMaxClients);
  EXPECT_TRUE(problems.empty()) << joined(problems) << "--- trace:\n" << run.trace;
  std::cout << "qxtest ran " << run.seconds << " s from its start to its exit\n";
}

}  // namespace
}  // namespace qxwindowtest
