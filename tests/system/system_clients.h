// Small helpers of the whole-system tests: a client-library session chain on a loopback port and
// a few byte-level checks. Owned by tests/system; each object is used by one test thread.
#pragma once

#include <cstdint>
#include <string>

#include "client/database.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/transport.h"
#include "protocol/value.h"

namespace qxsystest {

inline constexpr const char* kAdmin = "Administrator";

// Transport, engine, session and database on alias Bench, wired as the tool wires them, with
// time-outs so that a server that stops answering fails the test instead of hanging it.
struct ClientChain {
  qxclient::Transport transport;
  qxclient::RemoteServerEngine engine;
  qxclient::Session session;
  qxclient::Database database;

  ClientChain(std::uint16_t port, const std::string& password, const std::string& user = kAdmin);
  ~ClientChain();
  // Runs a script and returns its result set (the rows of its last SELECT).
  qxproto::ResultSet run(const std::string& sql);
};

// True when `haystack` holds the password as text, base64 (any alignment) or hex.
bool containsSecret(const std::string& haystack, const std::string& password);

}  // namespace qxsystest
