// Test support: runs a program to its end and captures what it printed. Any thread may call it;
// each call owns its child process.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qxtestsupport {

struct ProcessResult {
  int exitStatus = -1;  // 128 + signal number when it died of a signal
  std::string out;      // stdout
  std::string err;      // stderr
};

// Runs argv (argv[0] an absolute path) with the caller's environment changed by `env`
// (a value sets the variable, nullopt removes it) and stdin on /dev/null. Kills the program
// when it has not ended within boundMs; throws std::runtime_error then, or when it cannot start.
ProcessResult runProcess(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
    int boundMs = 30000);

}  // namespace qxtestsupport
