/*
 * Hands the message to std::runtime_error, which keeps its own copy for what().
 */
#include "client/database_error.h"

namespace qxclient {

DatabaseError::DatabaseError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

}  // namespace qxclient
