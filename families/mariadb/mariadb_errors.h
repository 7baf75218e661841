// How MariaDB's errors become the client library's DatabaseError codes: the conflicts the load
// test counts get the codes qxdb raises for them, login and connection failures the codes of
// qxdb's; every other error keeps the server's number, SQLSTATE and message in its text.
// Pure functions.
#pragma once

#include <string>

#include "client/database_error.h"

namespace qxmariadb {

// A MariaDB server error with no code of ours (beside client/client_errors.h's codes); its
// text carries the server's error number and SQLSTATE.
inline constexpr int kMariaDbServerError = 11121;

// A failure that remembers MariaDB's error number (0 for failures of our own).
class MariaDbError : public qxclient::DatabaseError {
 public:
  MariaDbError(int code, const std::string& message, unsigned serverErrno)
      : DatabaseError(code, message), serverErrno_(serverErrno) {}
  unsigned serverErrno() const { return serverErrno_; }

 private:
  unsigned serverErrno_;
};

// The error code of MariaDB's (or Connector/C's) error number `number`.
int mariaDbErrorCode(unsigned number);

// The error of a failed call: number, SQLSTATE and message as Connector/C reports them;
// `where` (host:port) names the server in connection failures.
MariaDbError mariaDbError(unsigned number, const std::string& sqlstate, const std::string& message,
                          const std::string& where);

}  // namespace qxmariadb
