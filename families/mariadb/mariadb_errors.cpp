// Error numbers: MariaDB's (1000-1999 and 4000+, include/mysqld_error.h of the server) and
// Connector/C's own (2000-2999, errmsg.h).
#include "families/mariadb/mariadb_errors.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "client/client_errors.h"
#include "protocol/error_codes.h"

namespace qxmariadb {
namespace {

namespace wire = qxproto::err;

// The texts qxdb gives the codes the load test counts: a counted conflict reads the same
// whichever server caused it.
const char* fixedText(int code) {
  switch (code) {
    case wire::kLockTimeout:
      return "Lock time out.";
    case wire::kDeadlock:
      return "A deadlock was detected. You need to rollback this transaction.";
    case wire::kTimeout:
      return "The operation could not be completed in the allotted time.";
    default:
      return nullptr;
  }
}

}  // namespace

int mariaDbErrorCode(unsigned n) {
  switch (n) {
    case 1205:  // lock wait time-out, NOWAIT
      return wire::kLockTimeout;
    case 1213:  // deadlock; a cluster's certification failure
      return wire::kDeadlock;
    case 1969:  // max_statement_time exceeded
    case 1317:  // query interrupted (KILL QUERY)
      return wire::kTimeout;
    case 1045:  // access denied: wrong user or password
    case 1698:  // access denied without a password
      return wire::kInvalidUserPassword;
    case 1049:  // unknown database
    case 1044:  // no access to the database (a database the user may not see may not exist)
      return wire::kUnknownAlias;
    case 1040:  // too many connections
    case 1203:  // the user's max_user_connections
      return wire::kTooManySessions;
    case 1051:  // unknown table (on a drop)
      return wire::kNoSuchTable;
    case 1064:  // syntax
      return wire::kSqlSyntax;
    case 1146:  // no such table
    case 1054:  // unknown column
    case 1305:  // no such function or procedure
    case 1327:  // undeclared variable
      return wire::kSqlUnknownName;
    case 1366:  // incorrect value for a column's type
    case 1292:  // truncated incorrect value
      return wire::kSqlType;
    case 1365:  // division by zero
      return wire::kSqlDivisionByZero;
    case 1050:  // table exists
      return wire::kSqlTableExists;
    case 1048:  // NULL in a NOT NULL column
    case 1062:  // duplicate key
    case 1451:  // foreign key: a child row exists
    case 1452:  // foreign key: no parent row
      return wire::kSqlConstraint;
    case 1053:  // server shutdown in progress
    case 1927:  // connection killed
    case 2002:  // cannot connect (socket), refused
    case 2003:  // cannot connect (TCP), refused
    case 2005:  // unknown host
    case 2006:  // server gone away
    case 2013:  // lost connection during a query
    case 2055:  // lost connection at a stage
    case 4031:  // disconnected by the server for inactivity
      return wire::kLostConnection;
    case 2026:  // TLS refused or its certificate not trusted
      return qxclient::err::kTls;
    case 1043:  // bad handshake
    case 2012:  // error in the server handshake
    case 2027:  // malformed packet
    case 2007:  // protocol mismatch
      return wire::kProtocol;
    default:
      return kMariaDbServerError;
  }
}

MariaDbError mariaDbError(unsigned number, const std::string& sqlstate, const std::string& message,
                          const std::string& where) {
  const int code = mariaDbErrorCode(number);
  const std::string server = fmt::format("MariaDB {} ({}): {}", number, sqlstate, message);
  if (const char* fixed = fixedText(code))
    return MariaDbError(code, fmt::format("{} ({})", fixed, server), number);
  if (number == 2002 || number == 2003) {
    // "Can't connect to server on 'h' (111)": the system's word for the number in brackets.
    std::string reason;
    const auto open = message.rfind('(');
    if (open != std::string::npos && message.back() == ')') {
      const int err = std::atoi(message.c_str() + open + 1);
      if (err > 0) reason = fmt::format(": {}", std::strerror(err));
    }
    return MariaDbError(code, fmt::format("Unable to connect to {}{} ({})", where, reason, server),
                        number);
  }
  if (code == wire::kLostConnection)
    return MariaDbError(code, fmt::format("Connection to {} lost: {}", where, server), number);
  if (code == wire::kProtocol) {
    return MariaDbError(
        code, fmt::format("The server at {} does not speak MariaDB's protocol: {}", where, server),
        number);
  }
  return MariaDbError(code, server, number);
}

}  // namespace qxmariadb
