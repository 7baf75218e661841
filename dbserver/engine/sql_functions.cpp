// qx_power and qx_div: the dialect's POWER and '/' inside queries that SQLite runs.
#include "dbserver/engine/sql_functions.h"

#include <cmath>
#include <cstdint>

#include "dbserver/engine/engine.h"
#include "protocol/error_codes.h"

namespace qxdb {

namespace {

// Supplies two SQL functions that SQLite calls back while running a query, once registerFunctions
// has added them to that connection. Both return NULL for a NULL argument, then use this check to
// refuse non-numbers; text that reads as a number, such as '12', passes. sqlError picks error
// codes by the wording of some messages set here, so change both together.
bool numeric(sqlite3_value* v) {
  int t = sqlite3_value_numeric_type(v);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

void power(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  if (!numeric(argv[0]) || !numeric(argv[1]))
    return sqlite3_result_error(ctx, "POWER needs numbers", -1);
  double r = std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1]));
  // Catches overflow and undefined powers: 0 to the power -1 gives infinity, -8 to the power 0.5
  // gives NaN, which SQLite would turn into NULL.
  if (!std::isfinite(r)) return sqlite3_result_error(ctx, "POWER result out of range", -1);
  sqlite3_result_double(ctx, r);
}

void divide(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  if (!numeric(argv[0]) || !numeric(argv[1]))
    return sqlite3_result_error(ctx, "Division needs numbers", -1);
  if (sqlite3_value_numeric_type(argv[0]) == SQLITE_INTEGER &&
      sqlite3_value_numeric_type(argv[1]) == SQLITE_INTEGER) {
    std::int64_t a = sqlite3_value_int64(argv[0]), b = sqlite3_value_int64(argv[1]);
    if (b == 0) return sqlite3_result_error(ctx, "Division by zero", -1);
    // The quotient, 2^63, does not fit in 64 bits, and C++ leaves this division undefined.
    if (a == INT64_MIN && b == -1) return sqlite3_result_error(ctx, "Integer overflow", -1);
    // Truncates toward zero: -7 / 2 gives -3.
    return sqlite3_result_int64(ctx, a / b);
  }
  // At least one operand is real here, so 7 / 2.0 gives 3.5.
  double b = sqlite3_value_double(argv[1]);
  if (b == 0) return sqlite3_result_error(ctx, "Division by zero", -1);
  sqlite3_result_double(ctx, sqlite3_value_double(argv[0]) / b);
}

}  // namespace

void registerFunctions(sqlite3* db) {
  // Deterministic lets SQLite evaluate a call with constant arguments once per statement.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  if (sqlite3_create_function_v2(db, "qx_power", 2, flags, nullptr, power, nullptr, nullptr,
                                 nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(db, "qx_div", 2, flags, nullptr, divide, nullptr, nullptr,
                                 nullptr) != SQLITE_OK)
    throw EngineError(qxproto::err::kInternal, "Cannot register SQL functions");
}

}  // namespace qxdb
