// One open database of a session: its own SQLite connection to the alias file (which also holds
// the session's temporary tables), the table files attached to it, its transaction state and the
// table write locks it holds.
// Every shared table lives in a file of its own (WAL mode), attached to the connection on first
// use, so two sessions writing different tables write different files and never wait for each
// other; writers of one table queue on that table's lock in the LockManager.
// Owned by the SessionEngine; used by that session's thread only, except interrupt().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

  // Call before a statement that writes a shared (non-temporary) table, with its tableKey():
  // takes that table's write lock, waiting at most until lockDeadline. Inside a transaction the
  // lock stays until its end; outside, statementDone() frees it.
  void lockForWrite(const std::string& tableKey, std::optional<Clock::time_point> lockDeadline);

  // Attaches the file of shared table `table` unless it is attached already; with create, makes
  // the file first when there is none. Returns false when there is no file (the table does not
  // exist: SQLite reports it). At SQLite's limit of attached files the least recently used file
  // outside the transaction is detached; when every one is inside it, throws EngineError.
  bool attachTable(const std::string& table, bool create);
  // Drops a shared table outside a transaction by removing its file, when no other session has
  // the file attached (the drop then needs no space and writes nothing). Takes the table's write
  // lock first; statementDone() frees it.
  enum class Removal { kRemoved, kMissing, kInUse };
  Removal dropByRemoval(const std::string& table, std::optional<Clock::time_point> lockDeadline);
  // Call once a DROP TABLE statement of a shared table has succeeded: its file is removed once
  // the drop has committed and no session has the file attached any more.
  void tableDropped(const std::string& table);
  // Detaches the files whose tables other sessions dropped, so that they can be removed. Cheap
  // when nothing was dropped since the last call; call before every storage statement.
  void letGoOfDropped() {
    if (catalog_.files.dropEpoch() != seenDropEpoch_) letGoOfDroppedFiles();
  }
  // Detaches every table file outside the transaction (an idle session holds none open).
  void detachIdle();

  // Changes whenever a file is attached or detached: a statement whose tables were all attached
  // at the same generation needs no new look-up.
  std::uint64_t attachGeneration() const { return attachGen_; }
  // True when the shared table exists (as this session's transaction sees it).
  bool tableExists(const std::string& table);
  // Fills the session's temp.qx_tables with the names of the alias's shared tables, for #TABLES.
  void refreshTableList();
  // Call after every storage statement (success or failure) outside and inside transactions.
  void statementDone();
  // Call with SQLite's code when a storage statement fails. After a full disk, once the
  // transaction is over, the logs of the tables it wrote are cut back to what was committed.
  void statementFailed(int rc);

  void interrupt() { conn_.interrupt(); }

  // Until reset, a storage statement that runs past `deadline` is interrupted (checked every
  // thousand SQLite steps); so is one of a cancelled session.
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Key of a shared table of this database, for its write lock and the table-open registry.
  std::string tableKey(const std::string& table) const;
  // Throws when a client's table component holds the table open: a drop would pull the table
  // from under it.
  void checkDroppable(const std::string& table) const;

 private:
  struct Attached {
    std::string schema;
    std::filesystem::path file;
    std::uint64_t lastUse = 0;
  };
  using AttachedMap = std::map<std::string, Attached>;

  void releaseLocks();
  void detachOne();
  // DETACHes a file outside the transaction; false when SQLite refuses (it is in use). The
  // caller releases it in catalog_.files.
  bool detach(AttachedMap::iterator it);
  // Detaches (and releases) every file `which` picks; false when one of them could not go.
  bool detachEvery(const std::function<bool(const Attached&)>& which);
  void letGoOfDroppedFiles();
  void publishDrop(const std::string& name);
  std::filesystem::path tableFile(const std::string& lowerName) const;
  static int progress(void* self);

  detail::CatalogState& catalog_;
  std::string alias_;
  std::string lockKey_;
  std::filesystem::path tablesDir_;
  LockManager::Owner owner_;
  const std::atomic<bool>& cancelled_;
  store::Connection conn_;
  bool inTxn_ = false;
  std::vector<std::string> heldLocks_;     // lock-manager keys of the tables it writes
  AttachedMap attached_;                   // by lower-case table name
  std::vector<std::string> pendingDrops_;  // dropped inside the transaction, lower case
  std::uint64_t seenDropEpoch_ = 0;
  bool diskFull_ = false;              // a write failed for want of space: trim the logs it wrote
  std::vector<std::string> unsynced_;  // attached inside a transaction: settings pending
  std::uint64_t useClock_ = 0;
  std::uint64_t attachGen_ = 1;
  int maxAttached_ = 0;      // SQLite's limit for this connection
  bool memoryTemp_ = false;  // counted in catalog_.memoryTempDatabases
  std::optional<Clock::time_point> deadline_;
};

}  // namespace qxdb
