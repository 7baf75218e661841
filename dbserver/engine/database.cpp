// An open database: transactions on the session's own connection, the table files attached to
// it, and the table write locks that guard them.
#include "dbserver/engine/database.h"

#include <fmt/format.h>

#include <algorithm>

#include "dbserver/engine/error_texts.h"
#include "dbserver/engine/inproc_vfs.h"
#include "dbserver/engine/sql_functions.h"
#include "dbserver/engine/table_files.h"
#include "dbserver/engine/text.h"
#include "sync/mutex.h"

namespace qxdb {

namespace err = qxproto::err;
namespace fs = std::filesystem;

Database::Database(detail::CatalogState& catalog, std::string alias, LockManager::Owner owner,
                   const std::atomic<bool>& cancelled)
    : catalog_(catalog),
      alias_(std::move(alias)),
      lockKey_(text::lower(alias_)),
      tablesDir_(catalog.tablesDir(alias_)),
      owner_(owner),
      cancelled_(cancelled),
      conn_(catalog.aliasFile(alias_), /*create=*/false),
      seenDropEpoch_(catalog.files.dropEpoch()) {
  registerFunctions(conn_.handle());
  sqlite3_progress_handler(conn_.handle(), 1000, &Database::progress, this);
  maxAttached_ = sqlite3_limit(conn_.handle(), SQLITE_LIMIT_ATTACHED, -1);
  // Temporary tables in memory are the fastest (a temp file's pager costs about a third more
  // per autocommitted insert), but a hundred sessions each filling a 165000-row table would hold
  // gigabytes. So the first few open databases keep them in memory and every other one in a
  // temp file past a small cache (store::Connection's default).
  if (catalog_.memoryTempDatabases.fetch_add(1) < detail::CatalogState::kMemoryTempDatabases) {
    memoryTemp_ = true;
    conn_.exec("PRAGMA temp_store=MEMORY");
  } else {
    catalog_.memoryTempDatabases.fetch_sub(1);
  }
}

int Database::progress(void* self) {
  auto* d = static_cast<Database*>(self);
  if (d->cancelled_.load(std::memory_order_relaxed)) return 1;
  return d->deadline_ && Clock::now() >= *d->deadline_ ? 1 : 0;
}

std::string Database::tableKey(const std::string& table) const {
  return lockKey_ + "/" + text::lower(table);
}

void Database::checkDroppable(const std::string& table) const {
  qxsync::MutexLock lk(catalog_.tablesMu);
  auto it = catalog_.tableOpens.find(tableKey(table));
  if (it != catalog_.tableOpens.end() && (it->second.shared > 0 || it->second.exclusive))
    throw EngineError(err::kRecordLocked, "Table '" + table + "' is in use.");
}

Database::~Database() {
  if (!conn_.autocommit()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  releaseLocks();
  conn_.close();  // closes every attached file: only then may a dropped one be removed
  for (const auto& [name, a] : attached_) catalog_.files.release(a.file);
  if (memoryTemp_) catalog_.memoryTempDatabases.fetch_sub(1);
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
    releaseLocks();
    throw EngineError(err::kSqlTransaction, "The transaction was rolled back after an error.");
  }
  if (int rc = sqlite3_exec(conn_.handle(), "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    statementFailed(sqlite3_extended_errcode(conn_.handle()));
    std::string text = conn_.lastError();
    rollback();
    throw EngineError(err::kInternal, "Commit failed: " + text);
  }
  inTxn_ = false;
  releaseLocks();
  std::vector<std::string> dropped;
  dropped.swap(pendingDrops_);
  for (const auto& name : dropped) publishDrop(name);
}

void Database::rollback() {
  if (!inTxn_) throw EngineError(err::kSqlTransaction, "No transaction is active.");
  if (!conn_.autocommit()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  inTxn_ = false;
  pendingDrops_.clear();
  releaseLocks();
}

void Database::lockForWrite(const std::string& key, std::optional<Clock::time_point> lockDeadline) {
  if (std::find(heldLocks_.begin(), heldLocks_.end(), key) != heldLocks_.end()) return;
  catalog_.locks.acquire(key, owner_, lockDeadline, cancelled_);
  heldLocks_.push_back(key);
}

void Database::statementDone() {
  if (inTxn_ && conn_.autocommit()) {
    // SQLite ended the transaction on an error (for example an interrupt): keep inTxn_ so that
    // commit() reports it, but the locks have nothing left to protect, nor its drops any effect.
    pendingDrops_.clear();
    releaseLocks();
    return;
  }
  if (!inTxn_) releaseLocks();
}

void Database::statementFailed(int rc) {
  if ((rc & 0xff) == SQLITE_FULL) diskFull_ = true;
}

void Database::releaseLocks() {
  if (diskFull_ && conn_.autocommit()) {
    // Still under the tables' write locks, and with no transaction open: no one writes them.
    for (const auto& key : heldLocks_)
      store::trimWalToCommitted(tableFile(key.substr(lockKey_.size() + 1)));
    diskFull_ = false;
  }
  for (const auto& key : heldLocks_) catalog_.locks.release(key, owner_);
  heldLocks_.clear();
  if (unsynced_.empty() || !conn_.autocommit()) return;
  for (const auto& schema : unsynced_) {
    try {
      store::configureAttached(conn_, schema, /*withSynchronous=*/true);
    } catch (const EngineError&) {
      // Detached meanwhile: nothing left to set.
    }
  }
  unsynced_.clear();
}

bool Database::attachTable(const std::string& table, bool create) {
  std::string name = text::lower(table);
  if (auto it = attached_.find(name); it != attached_.end()) {
    it->second.lastUse = ++useClock_;
    return true;
  }
  fs::path file = tableFile(name);
  // Counted before the file is looked at, so that no drop removes it from under this attach.
  if (!catalog_.files.use(file, create)) return false;
  std::string schema = tablefile::schema(name);
  try {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      if (!create) {
        catalog_.files.release(file);
        return false;
      }
      fs::create_directories(tablesDir_, ec);
      // Made by a connection of its own so that it gets the settings of a new file (WAL, page
      // size); closed at once. Two sessions creating the same file meet in SQLite's own locks.
      store::Connection made(file, /*create=*/true);
    }
    if (static_cast<int>(attached_.size()) >= maxAttached_) detachOne();
    store::attach(conn_, file, schema, table);
  } catch (...) {
    catalog_.files.release(file);
    throw;
  }
  ++attachGen_;
  attached_[name] = {schema, file, ++useClock_};
  bool now = conn_.autocommit();
  store::configureAttached(conn_, schema, now);
  if (!now) unsynced_.push_back(schema);
  return true;
}

void Database::detachOne() {
  // Least recently used first; a file inside the open transaction cannot leave it.
  std::vector<AttachedMap::iterator> order;
  for (auto it = attached_.begin(); it != attached_.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(),
            [](auto a, auto b) { return a->second.lastUse < b->second.lastUse; });
  for (auto it : order) {
    fs::path file = it->second.file;
    if (!detach(it)) continue;
    catalog_.files.release(file);
    return;
  }
  throw EngineError(err::kInternal,
                    fmt::format("A transaction can use at most {} tables.", maxAttached_));
}

bool Database::detach(AttachedMap::iterator it) {
  if (sqlite3_txn_state(conn_.handle(), it->second.schema.c_str()) != SQLITE_TXN_NONE) return false;
  std::string sql = "DETACH DATABASE " + store::quoteIdent(it->second.schema);
  if (sqlite3_exec(conn_.handle(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  std::erase(unsynced_, it->second.schema);
  attached_.erase(it);
  ++attachGen_;
  return true;
}

bool Database::detachEvery(const std::function<bool(const Attached&)>& which) {
  bool all = true;
  for (auto it = attached_.begin(); it != attached_.end();) {
    auto next = std::next(it);
    if (which(it->second)) {
      fs::path file = it->second.file;
      if (detach(it))
        catalog_.files.release(file);
      else
        all = false;
    }
    it = next;
  }
  return all;
}

void Database::detachIdle() {
  detachEvery([](const Attached&) { return true; });
}

void Database::letGoOfDroppedFiles() {
  const std::uint64_t epoch = catalog_.files.dropEpoch();
  // One still read by this statement or transaction is tried again next time.
  if (detachEvery([&](const Attached& a) { return catalog_.files.dropped(a.file); }))
    seenDropEpoch_ = epoch;
}

fs::path Database::tableFile(const std::string& lowerName) const {
  return tablesDir_ / tablefile::fileName(lowerName);
}

Database::Removal Database::dropByRemoval(const std::string& table,
                                          std::optional<Clock::time_point> lockDeadline) {
  if (inTxn_) return Removal::kInUse;  // a rollback must be able to bring the table back
  lockForWrite(tableKey(table), lockDeadline);
  if (!tableExists(table)) return Removal::kMissing;
  auto it = attached_.find(text::lower(table));
  // tableExists() attached the file: this session is one of its users. A copy of its path, since
  // letting go erases the entry.
  const fs::path file = it->second.file;
  bool removed = catalog_.files.removeIfOnlyUser(file, [&] {
    if (!detach(it)) throw EngineError(err::kRecordLocked, "Table '" + table + "' is in use.");
  });
  return removed ? Removal::kRemoved : Removal::kInUse;
}

void Database::tableDropped(const std::string& table) {
  std::string name = text::lower(table);
  if (inTxn_)
    pendingDrops_.push_back(name);
  else
    publishDrop(name);
}

void Database::publishDrop(const std::string& name) {
  fs::path file = tableFile(name);
  catalog_.files.markDropped(file);
  // This session lets go at once; the others when they next run a statement or close.
  if (auto it = attached_.find(name); it != attached_.end() && detach(it))
    catalog_.files.release(file);
}

bool Database::tableExists(const std::string& table) {
  if (!attachTable(table, /*create=*/false)) return false;
  store::Statement st(conn_.handle(),
                      "SELECT 1 FROM " + store::quoteIdent(tablefile::schema(table)) +
                          ".sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
  sqlite3_bind_text(st.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  return sqlite3_step(st.get()) == SQLITE_ROW;
}

namespace {

// The tables of one file, read through `db`'s schema `schema` ("main" for a file of its own).
void readTableNames(sqlite3* db, const std::string& schema, std::vector<std::string>& out) {
  store::Statement st(
      db, "SELECT name FROM " + store::quoteIdent(schema) +
              ".sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  while (sqlite3_step(st.get()) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
}

}  // namespace

void Database::refreshTableList() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tablesDir_, ec)) {
    auto table = tablefile::tableOf(entry.path().filename().string());
    if (!table) continue;
    if (auto it = attached_.find(*table); it != attached_.end()) {
      // Through the session's own connection: its open transaction's tables count.
      readTableNames(conn_.handle(), it->second.schema, names);
      continue;
    }
    // A file whose table was dropped is not opened again: it waits to be removed.
    if (!catalog_.files.use(entry.path(), /*create=*/false)) continue;
    sqlite3* other = nullptr;
    if (sqlite3_open_v2(entry.path().c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        store::inProcessVfs()) == SQLITE_OK) {
      sqlite3_busy_timeout(other, 10000);
      sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);  // as Connection
      try {
        readTableNames(other, "main", names);
      } catch (const EngineError&) {
        // A file that cannot be read lists no table; the table's own statements report why.
      }
    }
    sqlite3_close_v2(other);
    catalog_.files.release(entry.path());
  }
  // In name order, whatever order the directory lists its files in.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string la = text::lower(a), lb = text::lower(b);
    return la != lb ? la < lb : a < b;
  });
  conn_.exec("CREATE TEMP TABLE IF NOT EXISTS qx_tables (TABLE_NAME TEXT COLLATE NOCASE)");
  conn_.exec("DELETE FROM temp.qx_tables");
  store::Statement insert(conn_.handle(), "INSERT INTO temp.qx_tables VALUES (?1)");
  for (const auto& n : names) {
    sqlite3_bind_text(insert.get(), 1, n.data(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert.get());
    sqlite3_reset(insert.get());
  }
}

}  // namespace qxdb
