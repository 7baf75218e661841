// The qxdb network server: accepts connections on one TCP endpoint, lets them log in through the
// login gate, runs each logged-in session on a thread of its own, enforces the session limit and
// stops cleanly on SIGINT/SIGTERM. Owned by qxdb's main; serve() runs on the main thread and
// returns when the server has stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "dbserver/login_gate.h"

namespace qxdb {

struct ServeOptions {
  std::filesystem::path dataDir;
  std::string host = "127.0.0.1";
  std::uint16_t port = 16000;
  int maxSessions = 256;  // logged-in sessions
  // Connections that have not logged in: their own cap, deadline, failure delay and pace.
  LoginLimits login;
};

// Serves until SIGINT or SIGTERM; prints "qxdb listening on HOST:PORT" once it listens.
// Returns the process exit status (0 after a clean stop); reports failures on stderr.
int serve(const ServeOptions& opts);

}  // namespace qxdb
