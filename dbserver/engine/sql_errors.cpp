// Mapping of SQLite's result codes and messages to the engine's errors.
#include "dbserver/engine/sql_errors.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "dbserver/engine/error_texts.h"
#include "dbserver/engine/table_files.h"

namespace qxdb {

namespace err = qxproto::err;

namespace {

// SQLite names tables schema-qualified ("tbl:t.T", "temp.#t"): show them as the script does. A
// shared table's schema is its own name in lower case, as long as the name itself.
std::string unqualified(std::string name) {
  if (name.starts_with(tablefile::kSchemaPrefix)) {
    std::string rest = name.substr(tablefile::kSchemaPrefix.size());
    return rest.substr(rest.size() / 2 + 1);
  }
  for (std::string_view schema : {"main.", "temp."})
    if (name.starts_with(schema)) return name.substr(schema.size());
  return name;
}

std::string after(const std::string& text, std::string_view prefix) {
  return text.substr(prefix.size());
}

}  // namespace

EngineError sqlError(int rc, const std::string& message, sql::Pos at, bool cancelled) {
  auto where = [&](const std::string& what) {
    return fmt::format("{} at line {}, column {}", what, at.line, at.column);
  };
  int primary = rc & 0xff;
  if (primary == SQLITE_INTERRUPT) return cancelled ? msg::cancelled() : msg::timeout();
  // The lock manager serialises writers, so SQLite is busy only when a transaction that read an
  // older snapshot tries to write: the same conflict another writer's lock would be.
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    return EngineError(err::kRecordLocked, "Record locked by another user.");
  if (message.starts_with("no such table: "))
    return EngineError(
        err::kSqlUnknownName,
        where(fmt::format("Unknown table \"{}\"", unqualified(after(message, "no such table: ")))));
  if (message.starts_with("no such column: "))
    return EngineError(
        err::kSqlUnknownName,
        where(fmt::format("Unknown column \"{}\"", after(message, "no such column: "))));
  if (auto p = message.find(" has no column named ");
      message.starts_with("table ") && p != std::string::npos)
    return EngineError(
        err::kSqlUnknownName,
        where(fmt::format("Unknown column \"{}\"",
                          message.substr(p + std::string_view(" has no column named ").size()))));
  if (message.starts_with("table ") && message.ends_with(" already exists")) {
    std::string name =
        message.substr(6, message.size() - 6 - std::string_view(" already exists").size());
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
      name = name.substr(1, name.size() - 2);
    return EngineError(err::kSqlTableExists,
                       where(fmt::format("Table \"{}\" already exists", unqualified(name))));
  }
  // SQLite bounds the nesting of a query more tightly than the dialect does.
  if (message == "parser stack overflow" || message.starts_with("Expression tree is too large"))
    return EngineError(err::kSqlSyntax,
                       where("Expression nested too deeply for a query on a table"));
  if (message == "Division by zero") return EngineError(err::kSqlDivisionByZero, where(message));
  if (message.starts_with("Integer overflow") || message.starts_with("POWER "))
    return EngineError(err::kSqlType, where(message));
  if (primary == SQLITE_CONSTRAINT) return EngineError(err::kSqlConstraint, where(message));
  if (primary == SQLITE_MISMATCH) return EngineError(err::kSqlType, where(message));
  return EngineError(err::kInternal, where("Storage error: " + message));
}

}  // namespace qxdb
