#include "client/database.h"

#include "client/client_errors.h"
#include "client/connection.h"
#include "client/database_error.h"
#include "client/session.h"
#include "protocol/error_codes.h"

namespace qxclient {
namespace {

// Blanks are the space and every control character, as the platform's trimming counts them.
std::string trimBlanks(const std::string& s) {
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  std::size_t first = 0;
  std::size_t last = s.size();
  while (first < last && isBlank(s[first])) ++first;
  while (last > first && isBlank(s[last - 1])) --last;
  return s.substr(first, last - first);
}

}  // namespace

Database::~Database() {
  try {
    setActive(false);
  } catch (...) {
    // A database closing on a lost connection has nothing left to close on the server.
  }
}

void Database::setSession(Session* session) {
  if (session == session_) return;
  if (open_)
    throw DatabaseError(err::kInvalidState, "Cannot change the session of an open database.");
  session_ = session;
}

void Database::setAliasName(std::string alias) {
  alias = trimBlanks(alias);
  if (alias == aliasName_) return;
  if (open_)
    throw DatabaseError(err::kInvalidState, "Cannot change the alias of an open database.");
  aliasName_ = std::move(alias);
}

std::uint32_t Database::ensureOpen() {
  if (open_ && session_ && session_->active() && &session_->connection() != openedOn_) {
    open_ = false;  // the session logged in again: the old handle died with its connection
  }
  if (!open_) {
    if (!session_) throw DatabaseError(err::kInvalidState, "The database has no session.");
    Connection& c = session_->connection();
    handle_ = c.openDatabase(aliasName_);
    openedOn_ = &c;
    open_ = true;
    inTransaction_ = false;
  }
  return handle_;
}

void Database::setActive(bool on) {
  if (on) {
    ensureOpen();
    return;
  }
  if (!open_) return;
  open_ = false;
  inTransaction_ = false;
  // The server rolls back a transaction still open on a database it closes.
  if (session_ && session_->connected()) session_->connection().closeDatabase(handle_);
}

void Database::deleteTable(const std::string& name, const std::string& /*password*/) {
  const std::uint32_t db = ensureOpen();
  try {
    session_->connection().dropTable(db, name);
  } catch (const DatabaseError& e) {
    if (e.errorCode() != qxproto::err::kNoSuchTable) throw;
  }
}

void Database::startTransaction() {
  const std::uint32_t db = ensureOpen();
  if (inTransaction_)
    throw DatabaseError(qxproto::err::kSqlTransaction, "A transaction is already active.");
  session_->connection().startTransaction(db);
  inTransaction_ = true;
}

void Database::commit() {
  if (!open_ || !inTransaction_) {
    throw DatabaseError(qxproto::err::kSqlTransaction, "No transaction is active.");
  }
  session_->connection().commit(handle_);
  inTransaction_ = false;
}

void Database::rollback() {
  if (!open_ || !inTransaction_) return;  // nothing to undo
  inTransaction_ = false;
  try {
    session_->connection().rollback(handle_);
  } catch (const DatabaseError& e) {
    // The server may already have ended the transaction (a failed statement can do that);
    // the caller's aim, no open transaction, holds either way.
    if (e.errorCode() != qxproto::err::kSqlTransaction) throw;
  }
}

}  // namespace qxclient
