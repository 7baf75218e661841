// An open database: transactions on the session's own connection, guarded by the write lock.
#include "dbserver/engine/database.h"

#include "dbserver/engine/messages.h"
#include "dbserver/engine/sql_functions.h"
#include "dbserver/engine/text.h"

namespace qxdb {

namespace err = qxproto::err;

Database::Database(detail::CatalogState& catalog, std::string alias, LockManager::Owner owner,
                   const std::atomic<bool>& cancelled)
    : catalog_(catalog),
      alias_(std::move(alias)),
      lockKey_(text::lower(alias_)),
      owner_(owner),
      cancelled_(cancelled),
      conn_(catalog.aliasFile(alias_), /*create=*/false) {
  registerFunctions(conn_.handle());
  sqlite3_progress_handler(conn_.handle(), 1000, &Database::progress, this);
}

int Database::progress(void* self) {
  auto* d = static_cast<Database*>(self);
  if (d->cancelled_.load(std::memory_order_relaxed)) return 1;
  return d->deadline_ && Clock::now() >= *d->deadline_ ? 1 : 0;
}

std::string Database::tableKey(const std::string& table) const { return lockKey_ + "/" + text::lower(table); }

void Database::checkDroppable(const std::string& table) const {
  std::lock_guard<std::mutex> lk(catalog_.tablesMu);
  auto it = catalog_.tableOpens.find(tableKey(table));
  if (it != catalog_.tableOpens.end() && (it->second.shared > 0 || it->second.exclusive))
    throw EngineError(err::kRecordLocked, "Table '" + table + "' is in use.");
}

Database::~Database() {
  if (!conn_.autocommit()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  releaseLock();
}

void Database::begin() {
  if (inTxn_) throw EngineError(err::kSqlTransaction, "A transaction is already active.");
  conn_.exec("BEGIN");
  inTxn_ = true;
}

void Database::commit() {
  if (!inTxn_) throw EngineError(err::kSqlTransaction, "No transaction is active.");
  // A failed statement may have made SQLite roll the whole transaction back already; committing
  // what is left would report success for lost work.
  if (conn_.autocommit()) {
    inTxn_ = false;
    releaseLock();
    throw EngineError(err::kSqlTransaction, "The transaction was rolled back after an error.");
  }
  if (sqlite3_exec(conn_.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string text = conn_.lastError();
    rollback();
    throw EngineError(err::kInternal, "Commit failed: " + text);
  }
  inTxn_ = false;
  releaseLock();
}

void Database::rollback() {
  if (!inTxn_) throw EngineError(err::kSqlTransaction, "No transaction is active.");
  if (!conn_.autocommit()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  inTxn_ = false;
  releaseLock();
}

void Database::lockForWrite(std::optional<Clock::time_point> lockDeadline) {
  if (holdsLock_) return;
  catalog_.locks.acquire(lockKey_, owner_, lockDeadline, cancelled_);
  holdsLock_ = true;
}

void Database::statementDone() {
  if (inTxn_ && conn_.autocommit()) {
    // SQLite ended the transaction on an error (for example an interrupt): keep inTxn_ so that
    // commit() reports it, but the lock has nothing left to protect.
    releaseLock();
    return;
  }
  if (!inTxn_) releaseLock();
}

void Database::releaseLock() {
  if (!holdsLock_) return;
  catalog_.locks.release(lockKey_, owner_);
  holdsLock_ = false;
}

}  // namespace qxdb
