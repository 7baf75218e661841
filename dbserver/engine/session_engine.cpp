// SessionEngine: the handles of one network session and the entry points the server calls.
#include <map>
#include <mutex>

#include "dbserver/engine/catalog_state.h"
#include "dbserver/engine/database.h"
#include "dbserver/engine/engine.h"
#include "dbserver/engine/messages.h"
#include "dbserver/engine/text.h"

namespace qxdb {

namespace err = qxproto::err;

namespace detail {

struct SessionState {
  explicit SessionState(CatalogState& c) : catalog(c), id(c.nextSession.fetch_add(1)) {}

  Database& db(std::uint32_t handle) {
    auto it = dbs.find(handle);
    if (it == dbs.end()) throw msg::badHandle();
    return *it->second;
  }

  CatalogState& catalog;
  const std::uint64_t id;
  std::atomic<bool> cancelled{false};
  std::uint32_t nextHandle = 1;

  // dbs changes only on the session's thread; cancel() reads it from another, so both hold dbsMu.
  std::mutex dbsMu;
  std::map<std::uint32_t, std::unique_ptr<Database>> dbs;
};

}  // namespace detail

SessionEngine::SessionEngine(Catalog& catalog)
    : state_(std::make_unique<detail::SessionState>(*catalog.state_)) {}

SessionEngine::~SessionEngine() {
  std::lock_guard<std::mutex> lk(state_->dbsMu);
  state_->dbs.clear();
}

std::uint32_t SessionEngine::openDatabase(const std::string& alias) {
  auto canonical = state_->catalog.findAlias(alias);
  if (!canonical) throw msg::unknownAlias(alias);
  std::uint32_t handle = state_->nextHandle++;
  auto db = std::make_unique<Database>(state_->catalog, *canonical,
                                       LockManager::Owner{state_->id, handle}, state_->cancelled);
  std::lock_guard<std::mutex> lk(state_->dbsMu);
  state_->dbs.emplace(handle, std::move(db));
  return handle;
}

void SessionEngine::closeDatabase(std::uint32_t db) {
  std::unique_ptr<Database> doomed;
  {
    std::lock_guard<std::mutex> lk(state_->dbsMu);
    auto it = state_->dbs.find(db);
    if (it == state_->dbs.end()) throw msg::badHandle();
    doomed = std::move(it->second);
    state_->dbs.erase(it);
  }
}

void SessionEngine::dropTable(std::uint32_t db, const std::string& table) {
  execute(db, "DROP TABLE " + store::quoteIdent(table) + ";", 0);
}

void SessionEngine::startTransaction(std::uint32_t db) { state_->db(db).begin(); }
void SessionEngine::commit(std::uint32_t db) { state_->db(db).commit(); }
void SessionEngine::rollback(std::uint32_t db) { state_->db(db).rollback(); }

qxproto::ResultSet SessionEngine::execute(std::uint32_t db, const std::string& sql,
                                          std::uint32_t timeoutMs) {
  if (state_->cancelled.load()) throw msg::cancelled();
  Database& d = state_->db(db);
  std::optional<Database::Clock::time_point> deadline;
  if (timeoutMs) deadline = Database::Clock::now() + std::chrono::milliseconds(timeoutMs);
  qxproto::ResultSet last;
  const char* tail = sql.c_str();
  while (*tail) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(d.conn().handle(), tail, -1, &st, &tail) != SQLITE_OK)
      throw EngineError(err::kSqlSyntax, d.conn().lastError());
    if (!st) continue;
    store::Statement guard;
    if (!sqlite3_stmt_readonly(st)) d.lockForWrite(deadline);
    int cols = sqlite3_column_count(st);
    qxproto::ResultSet rs;
    for (int i = 0; i < cols; ++i) rs.columns.push_back({sqlite3_column_name(st, i), qxproto::ValueType::kNull});
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<qxproto::Value> row;
      for (int i = 0; i < cols; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: row.emplace_back(std::int64_t{sqlite3_column_int64(st, i)}); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, i)); break;
          case SQLITE_NULL: row.emplace_back(); break;
          default: row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
        }
      }
      rs.rows.push_back(std::move(row));
    }
    std::string error = rc == SQLITE_DONE ? std::string() : d.conn().lastError();
    sqlite3_finalize(st);
    d.statementDone();
    if (!error.empty()) throw EngineError(err::kInternal, error);
    if (cols) last = std::move(rs);
  }
  return last;
}

std::uint32_t SessionEngine::openTable(std::uint32_t, const std::string&, bool) { return 1; }
void SessionEngine::closeTable(std::uint32_t) {}
void SessionEngine::closeInactive() {}

void SessionEngine::cancel() {
  state_->cancelled.store(true);
  state_->catalog.locks.wakeAll();
  std::lock_guard<std::mutex> lk(state_->dbsMu);
  for (auto& [h, d] : state_->dbs) d->interrupt();
}

}  // namespace qxdb
