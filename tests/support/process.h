// Test support: runs a program to its end and captures what it printed. Any thread may call it;
// each call owns its child process.
#pragma once

#include <sys/types.h>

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

// Stops the processes (SIGSTOP) and returns once every thread of each has stopped, or after five
// seconds: the signal is queued, not taken at once, and a request sent straight after kill()
// could still be answered. The kernel goes on answering TCP for them, as for a hung server.
void stopProcesses(const std::vector<pid_t>& pids);
// Lets them go on (SIGCONT).
void continueProcesses(const std::vector<pid_t>& pids);

}  // namespace qxtestsupport
