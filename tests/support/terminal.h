// Test support: runs a program on a pseudo-terminal of its own (its stdin, stdout and stderr),
// as a user at a terminal runs it: waits for a prompt, types a line, and reads all the program
// writes, the terminal's echo of what was typed included. Any thread; each call owns its child.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qxtestsupport {

struct TerminalResult {
  int exitStatus = -1;      // 128 + signal number when it died of a signal
  std::string screen;       // everything the terminal showed, echo included
  bool promptSeen = false;  // `prompt` appeared, and `typed` was typed after it
};

// Runs argv (argv[0] an absolute path) with the caller's environment changed by `env` (a value
// sets the variable, nullopt removes it). When `prompt` appears on the screen, types `typed` and
// Enter. Kills the program when it has not ended within boundMs and throws std::runtime_error.
TerminalResult runOnTerminal(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
    const std::string& prompt, const std::string& typed, int boundMs = 30000);

}  // namespace qxtestsupport
