// Placeholder until the wire protocol lands: every connection attempt fails cleanly.
#include "client/connection.h"
#include "client/database_error.h"
#include "protocol/error_codes.h"

namespace qxclient {

std::shared_ptr<Connection> Connection::open(const ConnectionSettings& s) {
  throw DatabaseError(qxproto::err::kLostConnection,
                      "Unable to connect to " + s.host + ":" + std::to_string(s.port) + ".");
}

}  // namespace qxclient
