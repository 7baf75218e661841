/*
 * Runs one SQL text through the session of its database and gives access to the first row of the
 * result. open() and execSql() share run(), which has the database opened if need be and then
 * executes on the session's connection; only open() keeps what comes back. Changing the database
 * or the SQL closes the query, so a held result always belongs to the current text. Field converts
 * a copied value by visiting the type it holds.
 */
#include "client/query.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <type_traits>

#include "client/client_errors.h"
#include "client/connection.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/session.h"

namespace qxclient {
namespace {

// Days between 1899-12-30, the epoch of the platform's date-time numbers, and 1970-01-01.
constexpr double kUnixEpochAsDays = 25569.0;
// As a double, so that dividing a microsecond count by it keeps the fraction of the day.
constexpr double kMicrosPerDay = 86400.0 * 1e6;

// Folds case byte by byte in the C locale in force; names of different length never match.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

double Field::asFloat() const {
  return std::visit(
      [this](const auto& v) -> double {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return 0.0;
        } else if constexpr (std::is_same_v<V, std::string>) {
          const char* begin = v.c_str();
          char* end = nullptr;
          // strtod() skips leading blanks and the loop below skips trailing ones, so " 12.5 "
          // gives 12.5, while "12x" stops at the x and throws.
          double d = std::strtod(begin, &end);
          while (end && std::isspace(static_cast<unsigned char>(*end))) ++end;
          if (v.empty() || end == begin || *end != '\0') {
            throw DatabaseError(
                err::kBadValue,
                "'" + v + "' is not a valid floating point value for field '" + name_ + "'.");
          }
          return d;
        } else if constexpr (std::is_same_v<V, qxproto::Timestamp>) {
          // Noon on 1970-01-02 is 1.5 days after the Unix epoch and gives 25570.5.
          return kUnixEpochAsDays + static_cast<double>(v.micros) / kMicrosPerDay;
        } else {
          return static_cast<double>(v);
        }
      },
      value_.storage());
}

std::string Field::asString() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<V, qxproto::Timestamp>) {
          std::int64_t secs = v.micros / 1000000;
          std::int64_t micros = v.micros % 1000000;
          // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For
          // -1 microsecond, 0 seconds and -1 become -1 second and 999999, printed as 1969-12-31
          // 23:59:59.999999.
          if (micros < 0) {
            micros += 1000000;
            --secs;
          }
          std::time_t t = static_cast<std::time_t>(secs);
          std::tm tm{};
          // The text is in UTC; the reentrant form is used because queries of several threads may
          // format at once.
          gmtime_r(&t, &tm);
          return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
        } else {
          return fmt::format("{}", v);
        }
      },
      value_.storage());
}

void Query::setDatabase(Database* db) {
  // Closing comes first because the held result came from the previous database. The pointer is
  // not owned and must outlive its use here.
  close();
  database_ = db;
}

void Query::setSql(std::string text) {
  close();
  sql_ = std::move(text);
}

qxproto::ResultSet Query::run() {
  if (!database_) throw DatabaseError(err::kInvalidState, "The query has no database.");
  const std::uint32_t db = database_->ensureOpen();
  // A negative time-out is sent as 0, which means no limit.
  const auto timeout = static_cast<std::uint32_t>(timeout_ > 0 ? timeout_ : 0);
  return database_->session()->connection().execute(db, sql_, timeout);
}

void Query::prepare() {
  // Tested before ensureOpen(), which could otherwise open the database as a side effect.
  if (!database_ || !database_->active()) {
    throw DatabaseError(err::kInvalidState, "The query's database is not open.");
  }
  const std::uint32_t db = database_->ensureOpen();
  const auto timeout = static_cast<std::uint32_t>(timeout_ > 0 ? timeout_ : 0);
  database_->session()->connection().prepareExecute(db, sql_, timeout);
}

void Query::open() {
  // The old result is dropped before the request, and `active_` is set only after it succeeds, so
  // a failed open() leaves the query closed and empty.
  close();
  result_ = run();
  active_ = true;
}

void Query::close() {
  active_ = false;
  result_ = {};
}

void Query::execSql() {
  close();
  run();
}

Field Query::fieldByName(const std::string& name) const {
  if (!active_) throw DatabaseError(err::kInvalidState, "The query is not open.");
  for (std::size_t i = 0; i < result_.columns.size(); ++i) {
    // When several columns share a name, the first one wins.
    if (!sameName(result_.columns[i].name, name)) continue;
    if (result_.rows.empty() || i >= result_.rows.front().size()) {
      return Field(result_.columns[i].name, qxproto::Value{});  // no current row: a null field
    }
    // The field carries the column's own spelling of the name, not the caller's, and stays valid
    // after the query is closed.
    return Field(result_.columns[i].name, result_.rows.front()[i]);
  }
  throw DatabaseError(err::kNoSuchField, "Field '" + name + "' not found.");
}

}  // namespace qxclient
