// One whole test run of the built qxtest as an operator does it, on an X display of its own:
// enter the server's port, Connect (answering the local-server warning), pick the alias in the
// drop-down list with the mouse, Run Test (answering the confirmation), wait for the run's end,
// close the window. Only synthesized X input reaches the program; qxlogview catches its trace.
// Every wait is bounded and every program it starts is stopped when it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qxwindowtest {

// The server a run measures, reached on 127.0.0.1 as "Administrator".
struct ServerUnderTest {
  std::string kind;  // for messages, e.g. "qxdb"
  std::uint16_t port = 0;
  std::string password;              // handed to qxtest as QX_PASSWORD
  std::vector<std::string> aliases;  // as the server lists them, in order
  std::string alias;                 // the one the run picks
};

struct WholeProgramRun {
  std::string failure;            // the step that went wrong and how; empty when none did
  std::optional<int> exitStatus;  // qxtest's, once it exited after the close request
  std::string trace;              // qxlogview's output
  std::string diagnostics;        // visible windows, and what every program printed
  double seconds = 0;             // from qxtest's start to its exit
};

// "Max no Clients" is left at the value the window starts with: the run has the levels 1 and 2.
constexpr int kRunMaxClients = 2;

// Runs the test through the window and leaves a PNG of each state in `screenshots`: 1-start,
// 2-connected, 3-alias-list (the drop-down list open), 4-alias-prepared, 5-running, 6-ended, and
// failure.png when a step fails; the trace beside them as trace.txt.
WholeProgramRun runWholeProgram(const ServerUnderTest& server,
                                const std::filesystem::path& screenshots);

}  // namespace qxwindowtest
