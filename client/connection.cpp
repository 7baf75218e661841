// What a connection does by default for the requests only some servers answer.
#include "client/connection.h"

#include "client/client_errors.h"
#include "client/database_error.h"

namespace qxclient {

std::vector<qxproto::SessionTimes> Connection::readTimes(bool) {
  throw DatabaseError(err::kInvalidState, "This server keeps no time accounts of its sessions.");
}

}  // namespace qxclient
