// MariaDbConnection: the MariaDB implementation of the connection seam (client/connection.h) on
// Connector/C's non-blocking API. One session is one server connection with no default
// database; each open database is a server connection of its own (an idle one is switched to
// the database asked for). Same thread rule as Connection: one thread issues requests at a
// time, close() may come from any thread.
#pragma once

#include <memory>

#include "client/connection.h"

namespace qxmariadb {

// A connection to the MariaDB server of `settings` (no login yet: login() connects with the
// user's credentials). Throws nothing; connection failures surface in login().
std::shared_ptr<qxclient::Connection> openMariaDbConnection(
    const qxclient::ConnectionSettings& settings);

}  // namespace qxmariadb
