// PgConnection: the PostgreSQL implementation of the connection seam (client/connection.h) on
// libpq. One session is one PGconn to the login database; each open database is a PGconn of its
// own to that database, made with the session's credentials. Same thread rule as Connection:
// one thread issues requests at a time, close() may come from any thread.
#pragma once

#include <memory>

#include "client/connection.h"

namespace qxclient {

// Connects to the PostgreSQL server of `settings` (no login yet: login() connects with the
// user's credentials). Throws DatabaseError on nothing; connection failures surface in login().
std::shared_ptr<Connection> openPgConnection(const ConnectionSettings& settings);

}  // namespace qxclient
