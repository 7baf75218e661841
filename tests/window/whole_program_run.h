// One whole test run of the built qxtest as an operator does it, on an X display of its own:
// choose the kind of server in the "Server Type" list with the mouse, enter the server's port
// (and the login when the window's own is not the server's), Connect (answering the
// local-server warning), pick the alias in the drop-down list with the mouse, choose the kept
// run in "Compare with", Run Test (answering the confirmation), wait for the run's end, open the
// "Time" page by its tab, close the window. Only synthesized X input
// reaches the program; qxlogview catches its trace. Every wait is bounded and every program it
// starts is stopped when it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qxwindowtest {

// The entries of the window's "Server Type" list, in its order; the first is the default.
inline const std::vector<std::string> kServerTypes{"qxdb", "PostgreSQL", "MariaDB"};

// The server a run measures, reached on 127.0.0.1.
struct ServerUnderTest {
  std::string kind;  // its "Server Type" entry
  std::uint16_t port = 0;
  // Empty: the window's own login is used, the user "Administrator" and the password it is
  // handed as QX_PASSWORD. Otherwise both are typed into their boxes, which start with no
  // password.
  std::string user;
  std::string password;
  std::vector<std::string> aliases;  // as the server lists them, in order
  std::string alias;                 // the one the run picks
  // The run store qxtest is given (QX_RUNS); it holds one kept run of this kind of server,
  // which the operator chooses in "Compare with" before the run.
  std::filesystem::path runStore;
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
// 1a-server-type-list (the "Server Type" list open; only for a kind other than the default),
// 1b-settings (the boxes filled in, before Connect), 2-connected, 3-alias-list (the drop-down
// list open), 4-alias-prepared, 4a-compare-list ("Compare with" open), 4b-baseline-chosen,
// 5-running, 6-ended (the run drawn beside its baseline), 7-time (the "Time" page: where each
// level's time went), and failure.png when a step fails;
// the trace beside them as trace.txt.
WholeProgramRun runWholeProgram(const ServerUnderTest& server,
                                const std::filesystem::path& screenshots);

}  // namespace qxwindowtest
