// SQLite connection and statement wrappers: the storage settings of every alias file live here.
#include "dbserver/engine/sqlite_db.h"

#include "dbserver/engine/engine.h"
#include "dbserver/engine/inproc_vfs.h"
#include "protocol/error_codes.h"

namespace qxdb::store {

namespace err = qxproto::err;

namespace {

// Page caches, in KB. A server holds one connection per session (a hundred and one at the
// 100-client level) and each attached table file has a cache of its own, so every cache is
// small. A cache only grows as pages are read: a miss costs a pread() from the OS page cache,
// about a microsecond for a 1 KB page. (SQLite's soft heap limit would bound all caches
// together, but its accounting on every allocation made the Disk cache script 17 % slower.)
constexpr int kMainCacheKb = 1000;   // the alias file itself holds no table
constexpr int kTableCacheKb = 4000;  // each attached table file
// The session's temporary tables live in a temp file past this much cache (unless the Database
// keeps them in memory). SQLite writes a temp file's pages out only when a quarter of its cache
// is dirty, not at every commit; but every commit walks the dirty pages and the cache, so a
// larger cache makes each autocommitted insert slower (4 MB: twice the time of 1 MB).
constexpr int kTempCacheKb = 1000;

}  // namespace

Connection::Connection(const std::filesystem::path& file, bool create) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &db_, flags, inProcessVfs());
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw EngineError(err::kInternal, "Cannot open database file: " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  // A double-quoted name that matches no column must be an error, never a string literal.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // Writers are serialised by the engine's own lock manager, so SQLite should never be busy.
  // The busy timeout only covers what lies outside it (WAL recovery while opening).
  sqlite3_busy_timeout(db_, 10000);
  // Closing the last connection of a file does not checkpoint it: the WAL keeps every commit
  // safe, the next connection to open the file reads it back, and a file about to be removed
  // (a dropped table's) is not copied and synced for nothing.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  try {
    // WAL with synchronous=NORMAL: commits survive a crash of the server process (the WAL is in
    // the OS page cache), not a power loss; fsync happens at checkpoints only.
    // Small pages for new files: a statement that commits on its own writes every page it
    // changed into the WAL, usually one, so the page size is the cost of a commit.
    if (create) exec("PRAGMA page_size=1024");
    // A new file turns to WAL mode in a rollback-journal transaction that syncs the journal, the
    // folder and the file (four syncs) unless told not to: for a file that holds nothing yet,
    // which a crash of the server process cannot harm (the journal still makes the change
    // atomic), and which a power loss would at worst take back whole, like any recent commit.
    if (create) exec("PRAGMA synchronous=OFF");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA temp_store=FILE");
    exec(("PRAGMA main.cache_size=-" + std::to_string(kMainCacheKb)).c_str());
    exec(("PRAGMA temp.cache_size=-" + std::to_string(kTempCacheKb)).c_str());
    // Temporary tables end with their session, crash or not: their undo journal needs no file.
    exec("PRAGMA temp.journal_mode=MEMORY");
    // A checkpoint runs in the commit that fills the WAL past this many pages (40 MB), while the
    // committing session still holds the write lock: it copies everything and the next writer
    // starts the WAL afresh. Each one costs two fsyncs, so fewer and larger is cheaper.
    exec("PRAGMA wal_autocheckpoint=10000");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

void configureAttached(Connection& conn, const std::string& schema, bool withSynchronous) {
  std::string q = quoteIdent(schema);
  if (withSynchronous) conn.exec(("PRAGMA " + q + ".synchronous=NORMAL").c_str());
  conn.exec(("PRAGMA " + q + ".cache_size=-" + std::to_string(kTableCacheKb)).c_str());
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    throw EngineError(err::kInternal, text);
  }
}

Statement::Statement(sqlite3* db, const std::string& sql) {
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &st_, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_finalize(st_);
    st_ = nullptr;
    throw EngineError(err::kInternal, msg);
  }
}

Statement::~Statement() {
  sqlite3_finalize(st_);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

void attach(Connection& conn, const std::filesystem::path& file, const std::string& schema,
            const std::string& table) {
  Statement st(conn.handle(), "ATTACH DATABASE ?1 AS ?2");
  sqlite3_bind_text(st.get(), 1, file.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.get(), 2, schema.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st.get()) != SQLITE_DONE)
    throw EngineError(err::kInternal,
                      "Cannot open the file of table '" + table + "': " + conn.lastError());
}

std::string quoteIdent(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace qxdb::store
