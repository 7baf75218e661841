// How PostgreSQL's errors become the client library's DatabaseError codes: the conflicts the
// load test counts get the codes qxdb raises for them, login and connection failures the codes
// of qxdb's; every other server error keeps its SQLSTATE and message in the text. Pure functions.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "client/database_error.h"

namespace qxclient {

// A server error that remembers its SQLSTATE (empty for failures of the client side).
class PgError : public DatabaseError {
 public:
  PgError(int code, const std::string& message, std::string sqlstate)
      : DatabaseError(code, message), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// The error code of SQLSTATE `state` (see client/README.md for the table).
int pgErrorCode(std::string_view state);

// The failed statement's error. `script` is the whole text given to execute(), `statementAt`
// where the failed statement begins in it: a position the server reports becomes a line and
// column of the script.
PgError pgStatementError(const PGresult* result, std::string_view script, std::size_t statementAt);

// A failed connection attempt, from libpq's message (asked for in verbose form, so that a
// server's refusal carries its SQLSTATE). `timedOut`: our bound ran out first.
PgError pgConnectError(const std::string& libpqMessage, const std::string& where, bool timedOut,
                       bool needsPassword);

}  // namespace qxclient
