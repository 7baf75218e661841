// Query and Field: one SQL text run on a database, and a value of its current row (stand for
// the platform's query and field). Used by one thread at a time, the thread of its database.
#pragma once

#include <cstdint>
#include <string>

#include "client/table.h"
#include "protocol/value.h"

namespace qxclient {

class Database;

// A copy of one value of the current row.
class Field {
 public:
  Field(std::string name, qxproto::Value value)
      : name_(std::move(name)), value_(std::move(value)) {}
  const std::string& name() const { return name_; }
  const qxproto::Value& value() const { return value_; }
  bool isNull() const { return value_.isNull(); }
  // Numbers as they are, text parsed as a number, a timestamp as days since 1899-12-30, a
  // boolean as 0/1, null as 0. Text that is no number: DatabaseError.
  double asFloat() const;
  // Text as it is, numbers in their shortest round-trip form, null as "".
  std::string asString() const;

 private:
  std::string name_;
  qxproto::Value value_;
};

class Query {
 public:
  Query() = default;
  ~Query() = default;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  void setDatabase(Database* db);  // closes the query first
  Database* database() const { return database_; }

  void setSql(std::string text);  // closes the query first
  const std::string& sql() const { return sql_; }

  // Sent with each execution: the server stops a statement running longer (15461). 0: none.
  void setTimeout(std::int32_t ms) { timeout_ = ms; }
  std::int32_t timeout() const { return timeout_; }

  // Readies the next execution with the current SQL and time-out on the open database (the
  // request is encoded ahead), so that open() or execSql() then only send it. Opens nothing:
  // DatabaseError when the database is not open.
  void prepare();

  // Runs the SQL and keeps its result set; the current row is the first. Throws DatabaseError.
  void open();
  bool active() const { return active_; }
  void close();
  // Runs the SQL and discards any result. The query stays closed.
  void execSql();

  // A value of the current row, the column found case-insensitively; a null field when the
  // result has no row. DatabaseError when not active or there is no such column.
  Field fieldByName(const std::string& name) const;
  const qxproto::ResultSet& resultSet() const { return result_; }

 private:
  qxproto::ResultSet run();

  Database* database_ = nullptr;
  std::string sql_;
  std::int32_t timeout_ = 0;
  bool active_ = false;
  qxproto::ResultSet result_;
};

}  // namespace qxclient
