/*
 * Refuses each attempt to open a PostgreSQL connection by throwing DatabaseError, whatever the
 * settings.
 */
#include "client/pg_connection.h"

#include "client/database_error.h"
#include "protocol/error_codes.h"

namespace qxclient {

std::shared_ptr<Connection> openPgConnection(const ConnectionSettings&) {
  throw DatabaseError(qxproto::err::kLostConnection, "PostgreSQL connections are not available yet.");
}

}  // namespace qxclient
