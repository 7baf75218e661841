// The qxdb family: the tool's own server, reached over its wire protocol (protocol/). Its
// family object for the list (families/registry.h), and what talks to qxdb directly (its own
// tests, qxsql) may use besides. Immutable: any thread.
#pragma once

#include <memory>

#include "families/server_family.h"

namespace qxfamilies::qxdb {

const ServerFamily& family();

// A new TCP connection to qxdb with the handshake done (login() logs in). Throws
// qxclient::DatabaseError (refused, unreachable, time-out, not a qxdb server).
std::shared_ptr<qxclient::Connection> openConnection(const qxclient::ConnectionSettings& settings);

}  // namespace qxfamilies::qxdb
