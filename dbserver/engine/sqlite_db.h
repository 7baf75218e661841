// Thin RAII wrappers over SQLite connections and prepared statements for the engine.
// Owned by the dialect engine. A Connection and its Statements belong to one session's thread;
// only Connection::interrupt() may be called from another thread.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace qxdb::store {

// Opens (or creates, with create=true) a database file in WAL mode with synchronous=NORMAL.
class Connection {
 public:
  Connection(const std::filesystem::path& file, bool create);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs statements that return no rows (pragmas, BEGIN, COMMIT); throws EngineError on failure.
  void exec(const char* sql);
  // Closes the file and every file attached to it; only the destructor may follow.
  void close();
  bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
  void interrupt() { sqlite3_interrupt(db_); }
  std::string lastError() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// Attaches `file` to `conn` as `schema`; throws EngineError (kInternal) naming `table` on failure.
void attach(Connection& conn, const std::filesystem::path& file, const std::string& schema,
            const std::string& table);

// Settings of a table file attached to `conn` as `schema`: SQLite keeps synchronous and the cache
// size per attached file, so each attach sets them like the main file's. SQLite refuses to
// change synchronous inside a transaction: pass withSynchronous=false there and call again
// after it ends (until then the file syncs at every commit, which is safe, only slower).
void configureAttached(Connection& conn, const std::string& schema, bool withSynchronous);

// A prepared statement; reset() keeps bindings, so constant parameters are bound once.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, const std::string& sql);  // throws EngineError carrying SQLite's text
  ~Statement();
  Statement(Statement&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Takes ownership of a statement prepared elsewhere.
  static Statement adopt(sqlite3_stmt* st) {
    Statement s;
    s.st_ = st;
    return s;
  }
  sqlite3_stmt* get() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }
  void reset() { sqlite3_reset(st_); }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// Double-quotes an identifier for SQLite, doubling embedded quotes; safe for any text.
std::string quoteIdent(const std::string& name);

}  // namespace qxdb::store
