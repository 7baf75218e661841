// The storage and dialect engine of qxdb: the only interface the network server calls.
// Owned by the dialect engine (dbserver/engine/). Catalog is shared by every session of one server
// and is thread-safe; a SessionEngine belongs to one network session's thread, except cancel().
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbserver/engine/engine_error.h"
#include "protocol/value.h"

namespace qxdb {

namespace detail {
struct CatalogState;
struct SessionState;
}  // namespace detail

// The aliases of one data directory (DIR/db/<Alias>.sqlite, their tables in files of their own
// under DIR/db/<Alias>.tables/) and the table locks between the sessions that use them. Shared
// by every session of one server; thread-safe.
class Catalog {
 public:
  // Creates DIR/db/<alias>.sqlite (empty, WAL mode) for `qxdb init` and returns its path. Alias
  // names match [A-Za-z0-9_]{1,64}; anything else, or an alias that exists already, throws
  // EngineError.
  static std::filesystem::path createAlias(const std::filesystem::path& dataDir,
                                           const std::string& alias);

  explicit Catalog(std::filesystem::path dataDir);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The aliases present now, sorted case-insensitively.
  std::vector<std::string> aliasNames() const;

 private:
  friend class SessionEngine;
  std::unique_ptr<detail::CatalogState> state_;
};

// The engine side of one network session: its open databases (each its own SQLite connection,
// holding that session's temporary tables), transactions, table locks and cached scripts.
// Used by that session's thread only, except cancel(), which any thread may call.
class SessionEngine {
 public:
  explicit SessionEngine(Catalog& catalog);
  // Rolls back open transactions, drops its temporary tables, releases its locks.
  ~SessionEngine();
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // Opens the alias (case-insensitive) and returns its handle.
  // Unknown alias: EngineError(err::kUnknownAlias, "Alias 'X' does not exist.").
  std::uint32_t openDatabase(const std::string& alias);
  // Rolls back an open transaction of the handle and drops its temporary tables.
  void closeDatabase(std::uint32_t db);
  // Missing table: EngineError(10024, "Table does not exist.").
  void dropTable(std::uint32_t db, const std::string& table);

  void startTransaction(std::uint32_t db);
  void commit(std::uint32_t db);
  void rollback(std::uint32_t db);

  // Runs a script of the dialect; returns the result set of the last SELECT it ran (empty when
  // none). timeoutMs bounds lock waits (10249) and the whole script (15461); 0: no limit.
  qxproto::ResultSet execute(std::uint32_t db, const std::string& sql, std::uint32_t timeoutMs);

  // Opens a table for the client's table component; exclusive refuses (and is refused by) any
  // other open of the same table. Missing table: EngineError(10024, "Table does not exist.").
  std::uint32_t openTable(std::uint32_t db, const std::string& table, bool exclusive);
  void closeTable(std::uint32_t tableHandle);

  // Releases what idle databases and tables hold: cached scripts, their prepared statements and
  // the table files attached outside a transaction.
  void closeInactive();

  // Thread-safe: a running execute() fails soon, and every later one at once (the client has
  // vanished or the server is stopping).
  void cancel();

 private:
  std::unique_ptr<detail::SessionState> state_;
};

}  // namespace qxdb
