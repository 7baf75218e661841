// The diagnostic trace of a test run as qxlogview prints it, and what a run of the load levels
// 1..N without errors must have sent: every worker's six messages in order from its own thread,
// and from the main thread each script's start and finish lines, each level's table drops and
// each chart rebuild's averages. Plain functions; no state.
#pragma once

#include <string>
#include <vector>

namespace qxwindowtest {

struct TraceLine {
  std::string thread;  // the sender's thread id as the viewer prints it
  std::string text;
};

// The messages of the viewer's output, in the order received; other lines are skipped.
std::vector<TraceLine> parseTrace(const std::string& viewerOutput);

// How many "average" messages the chart builder sends in a whole run to maxClients: each level's
// rebuild repeats those of the levels before it.
int averageMessagesOfRun(int maxClients);
int countAverageMessages(const std::string& viewerOutput);

// Every way the trace differs from a clean run to maxClients with the four scripts; empty when
// it matches.
std::vector<std::string> cleanRunProblems(const std::vector<TraceLine>& trace, int maxClients);

}  // namespace qxwindowtest
