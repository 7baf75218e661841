// The password of qxsql and qxbench: from its environment variable, else asked for on the
// terminal without echo, as psql does. Main thread, before the program starts others.
#pragma once

#include <optional>
#include <string>

namespace qxcli {

// The value of `variable` when it is set; else, when stdin is a terminal, a line read from it
// after the prompt "Password: " on stderr, with echo off from before the prompt until the line
// is read; nullopt when neither gives one.
std::optional<std::string> readPassword(const char* variable);

}  // namespace qxcli
