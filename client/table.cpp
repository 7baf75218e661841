/*
 * Holds one server table open through the session of its database. Settings are fixed while the
 * table is open; open() trades them for a handle, and close() gives that handle back if the
 * connection still lives. Setting a value already held is accepted at any time.
 */
#include "client/table.h"

#include "client/client_errors.h"
#include "client/connection.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/session.h"

namespace qxclient {

Table::~Table() {
  try {
    close();
  } catch (...) {
    // Closing on a lost connection: the server released the table with the session.
  }
}

void Table::setDatabase(Database* db) {
  if (db == database_) return;
  if (open_)
    throw DatabaseError(err::kInvalidState, "Cannot change the database of an open table.");
  database_ = db;
}

void Table::setTableName(std::string name) {
  if (name == tableName_) return;
  if (open_) throw DatabaseError(err::kInvalidState, "Cannot change the name of an open table.");
  tableName_ = std::move(name);
}

void Table::setExclusive(bool on) {
  if (on == exclusive_) return;
  if (open_) throw DatabaseError(err::kInvalidState, "Cannot change Exclusive of an open table.");
  exclusive_ = on;
}

void Table::open() {
  if (open_) return;
  if (!database_) throw DatabaseError(err::kInvalidState, "The table has no database.");
  // Needed first, since openTable takes the database handle. A throw in either call leaves open_
  // false.
  const std::uint32_t db = database_->ensureOpen();
  handle_ = database_->session()->connection().openTable(db, tableName_, exclusive_);
  open_ = true;
}

void Table::close() {
  if (!open_) return;
  // Cleared before the request, so when closeTable throws, the destructor does not send it again.
  open_ = false;
  Session* s = database_ ? database_->session() : nullptr;
  if (s && s->connected()) s->connection().closeTable(handle_);
}

}  // namespace qxclient
