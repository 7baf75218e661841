// SessionEngine: the handles of one network session and the entry points the server calls.
// Compiled scripts are cached per database handle, so a worker that runs the same text a hundred
// times parses it once and reuses its prepared SQLite statements.
#include <map>

#include "dbserver/engine/catalog_state.h"
#include "dbserver/engine/database.h"
#include "dbserver/engine/engine.h"
#include "dbserver/engine/error_texts.h"
#include "dbserver/engine/program.h"
#include "dbserver/engine/text.h"
#include "sync/mutex.h"

namespace qxdb {

namespace err = qxproto::err;

namespace {

constexpr std::size_t kMaxCachedPrograms = 16;

struct Handle {
  std::unique_ptr<Database> db;
  // Declared after db: destroyed first, so statements are finalised before their connection.
  std::map<std::string, std::unique_ptr<Program>> programs;
};

struct OpenTable {
  std::uint32_t db;
  std::string key;  // registry key; empty for a temporary table (private to the session)
  bool exclusive;
};

}  // namespace

namespace detail {

struct SessionState {
  explicit SessionState(CatalogState& c) : catalog(c), id(c.nextSession.fetch_add(1)) {}

  // The session's thread is the only writer of dbs: its own reads need no lock.
  std::map<std::uint32_t, Handle>& ownDbs() NO_THREAD_SAFETY_ANALYSIS { return dbs; }

  Handle& handle(std::uint32_t h) {
    auto it = ownDbs().find(h);
    if (it == ownDbs().end()) throw msg::badHandle();
    return it->second;
  }

  void unregisterTable(const OpenTable& t) {
    if (t.key.empty()) return;
    qxsync::MutexLock lk(catalog.tablesMu);
    auto it = catalog.tableOpens.find(t.key);
    if (it == catalog.tableOpens.end()) return;
    if (t.exclusive)
      it->second.exclusive = false;
    else
      --it->second.shared;
    if (!it->second.exclusive && it->second.shared == 0) catalog.tableOpens.erase(it);
  }

  void closeTablesOf(std::uint32_t db) {
    for (auto it = tables.begin(); it != tables.end();) {
      if (it->second.db == db) {
        unregisterTable(it->second);
        it = tables.erase(it);
      } else {
        ++it;
      }
    }
  }

  CatalogState& catalog;
  const std::uint64_t id;
  std::atomic<bool> cancelled{false};
  std::uint32_t nextHandle = 1;
  std::map<std::uint32_t, OpenTable> tables;

  // dbs changes only on the session's thread; cancel() reads it from another, so both hold dbsMu.
  qxsync::Mutex dbsMu;
  std::map<std::uint32_t, Handle> dbs GUARDED_BY(dbsMu);
};

}  // namespace detail

SessionEngine::SessionEngine(Catalog& catalog)
    : state_(std::make_unique<detail::SessionState>(*catalog.state_)) {}

SessionEngine::~SessionEngine() {
  for (auto& [h, t] : state_->tables) state_->unregisterTable(t);
  state_->tables.clear();
  std::map<std::uint32_t, Handle> doomed;
  {
    qxsync::MutexLock lk(state_->dbsMu);
    doomed.swap(state_->dbs);
  }
  // Closing each connection rolls back its transaction, frees its lock and drops its
  // temporary tables (they live in the connection's own temp database).
}

std::uint32_t SessionEngine::openDatabase(const std::string& alias) {
  auto canonical = state_->catalog.findAlias(alias);
  if (!canonical) throw msg::unknownAlias(alias);
  std::uint32_t h = state_->nextHandle++;
  Handle handle;
  handle.db = std::make_unique<Database>(state_->catalog, *canonical,
                                         LockManager::Owner{state_->id, h}, state_->cancelled);
  qxsync::MutexLock lk(state_->dbsMu);
  state_->dbs.emplace(h, std::move(handle));
  return h;
}

void SessionEngine::closeDatabase(std::uint32_t db) {
  state_->handle(db);
  state_->closeTablesOf(db);
  Handle doomed;
  {
    qxsync::MutexLock lk(state_->dbsMu);
    auto it = state_->dbs.find(db);
    doomed = std::move(it->second);
    state_->dbs.erase(it);
  }
}

void SessionEngine::dropTable(std::uint32_t db, const std::string& table) {
  Handle& h = state_->handle(db);
  if (state_->cancelled.load()) throw msg::cancelled();
  // No table of ours has such a name: SQLite's own tables and names with control characters.
  if (text::sqliteInternal(table) || text::hasControl(table)) throw msg::noSuchTable();
  // Compiled from a quoted name: any text is just a name here. Not cached: one-off.
  auto program = Program::compile("DROP TABLE " + store::quoteIdent(table) + ";");
  program->run(*h.db, state_->cancelled, 0);
}

void SessionEngine::startTransaction(std::uint32_t db) {
  state_->handle(db).db->begin();
}
void SessionEngine::commit(std::uint32_t db) {
  state_->handle(db).db->commit();
}
void SessionEngine::rollback(std::uint32_t db) {
  state_->handle(db).db->rollback();
}

qxproto::ResultSet SessionEngine::execute(std::uint32_t db, const std::string& sql,
                                          std::uint32_t timeoutMs) {
  Handle& h = state_->handle(db);
  if (state_->cancelled.load()) throw msg::cancelled();
  try {
    auto it = h.programs.find(sql);
    if (it == h.programs.end()) {
      auto program = Program::compile(sql);
      if (h.programs.size() >= kMaxCachedPrograms) h.programs.clear();
      it = h.programs.emplace(sql, std::move(program)).first;
    }
    return it->second->run(*h.db, state_->cancelled, timeoutMs);
  } catch (const EngineError&) {
    throw;
  } catch (const std::exception& e) {
    throw EngineError(err::kInternal, std::string("Internal error: ") + e.what());
  }
}

std::uint32_t SessionEngine::openTable(std::uint32_t db, const std::string& table, bool exclusive) {
  Handle& h = state_->handle(db);
  if (text::sqliteInternal(table) || text::hasControl(table)) throw msg::noSuchTable();
  bool temp = !table.empty() && table[0] == '#';
  if (temp) {
    store::Statement st(
        h.db->conn().handle(),
        "SELECT 1 FROM temp.sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
    sqlite3_bind_text(st.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) != SQLITE_ROW) throw msg::noSuchTable();
  } else if (!h.db->tableExists(table)) {
    throw msg::noSuchTable();
  }
  OpenTable t{db, temp ? std::string() : h.db->tableKey(table), exclusive};
  if (!temp) {
    qxsync::MutexLock lk(state_->catalog.tablesMu);
    auto& opens = state_->catalog.tableOpens[t.key];
    if (opens.exclusive || (exclusive && opens.shared > 0))
      throw EngineError(err::kRecordLocked, "Table '" + table + "' is in use.");
    if (exclusive)
      opens.exclusive = true;
    else
      ++opens.shared;
  }
  std::uint32_t th = state_->nextHandle++;
  state_->tables.emplace(th, std::move(t));
  return th;
}

void SessionEngine::closeTable(std::uint32_t tableHandle) {
  auto it = state_->tables.find(tableHandle);
  if (it == state_->tables.end()) throw msg::badHandle();
  state_->unregisterTable(it->second);
  state_->tables.erase(it);
}

void SessionEngine::closeInactive() {
  for (auto& [id, h] : state_->ownDbs()) {
    h.programs.clear();
    h.db->detachIdle();
  }
}

void SessionEngine::cancel() {
  state_->cancelled.store(true);
  state_->catalog.locks.wakeAll();
  qxsync::MutexLock lk(state_->dbsMu);
  for (auto& [id, h] : state_->dbs) h.db->interrupt();
}

}  // namespace qxdb
