// qxtest's command line: --help, -?, -V and --version print and end the program before any
// window, application object or platform plugin exists, so they work without a display; any
// other argument is refused. Called from main's thread, first thing.
#pragma once

#include <optional>

namespace qxapp {

// Reads argv[1..argc): nullopt to go on and open the window, or the status to exit with at once
// (0 after --help or --version, 2 after a usage error reported on stderr).
std::optional<int> readCommandLine(int argc, char** argv);

}  // namespace qxapp
