// The qxdb network server: accepts connections on one TCP endpoint, runs each session on a thread
// of its own, enforces the session limit and stops cleanly on SIGINT/SIGTERM. Owned by qxdb's
// main; serve() runs on the main thread and returns when the server has stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qxdb {

struct ServeOptions {
  std::filesystem::path dataDir;
  std::string host = "127.0.0.1";
  std::uint16_t port = 16000;
  int maxSessions = 256;
  // A connection that has not logged in by then gets an error and is closed, freeing its place.
  std::chrono::milliseconds loginTimeout{10000};
};

// Serves until SIGINT or SIGTERM; prints "qxdb listening on HOST:PORT" once it listens.
// Returns the process exit status (0 after a clean stop); reports failures on stderr.
int serve(const ServeOptions& opts);

}  // namespace qxdb
