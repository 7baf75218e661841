// One open database of a session: its own SQLite connection to the alias file (which also holds
// the session's temporary tables), its transaction state and its write lock.
// Owned by the SessionEngine; used by that session's thread only, except interrupt().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "dbserver/engine/catalog_state.h"
#include "dbserver/engine/sqlite_db.h"

namespace qxdb {

class Database {
 public:
  using Clock = std::chrono::steady_clock;

  Database(detail::CatalogState& catalog, std::string alias, LockManager::Owner owner,
           const std::atomic<bool>& cancelled);
  ~Database();  // rolls back an open transaction and frees the lock

  const std::string& alias() const { return alias_; }
  store::Connection& conn() { return conn_; }
  bool inTransaction() const { return inTxn_; }

  void begin();
  void commit();
  void rollback();

  // Call before a statement that writes a shared (non-temporary) table: takes the database's
  // write lock, waiting at most until lockDeadline. Inside a transaction the lock stays until its
  // end; outside, statementDone() frees it.
  void lockForWrite(std::optional<Clock::time_point> lockDeadline);
  // Call after every storage statement (success or failure) outside and inside transactions.
  void statementDone();

  void interrupt() { conn_.interrupt(); }

  // Until reset, a storage statement that runs past `deadline` is interrupted (checked every
  // thousand SQLite steps); so is one of a cancelled session.
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Registry key of a shared table of this database, for the table-open registry.
  std::string tableKey(const std::string& table) const;
  // Throws when a client's table component holds the table open: a drop would pull the table
  // from under it.
  void checkDroppable(const std::string& table) const;

 private:
  void releaseLock();
  static int progress(void* self);

  detail::CatalogState& catalog_;
  std::string alias_;
  std::string lockKey_;
  LockManager::Owner owner_;
  const std::atomic<bool>& cancelled_;
  store::Connection conn_;
  bool inTxn_ = false;
  bool holdsLock_ = false;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace qxdb
